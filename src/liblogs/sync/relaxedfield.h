// SPDX-License-Identifier: MIT
#pragma once

// The public verbosity fields that a setter or stopLogging in one thread may
// write while others log: the library reads and writes them as relaxed
// atomics, on the plain unsigned int the exported class declares (the same
// layout; on x86 and ARM an ordinary load or store). No order is needed: a
// record sees the old or the new value. Private.

namespace utility {
namespace logs {
namespace detail {

inline unsigned int loadRelaxed(const unsigned int &field)
{
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

inline void storeRelaxed(unsigned int &field, unsigned int value)
{
    __atomic_store_n(&field, value, __ATOMIC_RELAXED);
}

} // namespace detail
} // namespace logs
} // namespace utility
