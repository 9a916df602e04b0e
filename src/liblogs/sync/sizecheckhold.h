// SPDX-License-Identifier: MIT
#pragma once

// The size check's hold (classlogs::holdSizeCheck) as a scope. Private: not
// installed.

#include <atomic>

namespace utility {
namespace logs {
namespace detail {

// holdSizeCheck for as long as the hold lives: the length of a rotation or
// purge, cleared on every way out, an exception included. A mail's hold moves
// from its request to the mail requester, which ends it with the mail's
// status or stopLogging.
class SizeCheckHold
{
public:
    SizeCheckHold() = default;
    explicit SizeCheckHold(std::atomic<bool> &flag) : flag(&flag) { flag = true; }
    ~SizeCheckHold() { release(); }
    SizeCheckHold(const SizeCheckHold &) = delete;
    SizeCheckHold &operator=(const SizeCheckHold &) = delete;
    SizeCheckHold(SizeCheckHold &&other) noexcept : flag(other.flag) { other.flag = nullptr; }
    // A hold of the same flag merges into this one: the flag stays set.
    SizeCheckHold &operator=(SizeCheckHold &&other) noexcept
    {
        std::atomic<bool> *const taken = other.flag;
        other.flag = nullptr;
        if (flag != taken)
            release();
        flag = taken;
        return *this;
    }
    // Clears the flag now, if this hold still sets it.
    void release()
    {
        if (flag)
            *flag = false;
        flag = nullptr;
    }

private:
    std::atomic<bool> *flag = nullptr;
};

} // namespace detail
} // namespace logs
} // namespace utility
