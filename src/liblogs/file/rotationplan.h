// SPDX-License-Identifier: MIT
#pragma once

// The size check's test and the renames of a rotation as a plan, apart from
// the files. Pure. Private: not installed.
//
// Rotation with maxLogFiles = 3 (1 is the newest):
//   logging.3.log            deleted
//   logging.2.log         -> logging.3.log
//   logging.1.log         -> logging.2.log
//   logging.log           -> logging.1.log   (under semaphoreLogFileWriting)
//   new logging.log          the header only
// The rotation's own records land at the end of the file that becomes
// logging.1.log, because the swap comes last.

#include <QVector>
#include <QtGlobal>

namespace utility {
namespace logs {
namespace detail {

// A current file of size bytes is to be rotated: larger than limitKB KiB,
// strictly. Computed in 64 bits, so a limit of 4 GiB or more means what it
// says. A missing file (size -1) never is.
inline bool exceedsLimit(qint64 size, unsigned int limitKB)
{
    return size > qint64(limitKB) * 1024;
}

// Rotated file `from` becomes rotated file `to` (from + 1).
struct RotationRename
{
    unsigned int from;
    unsigned int to;
    bool operator==(const RotationRename &other) const { return from == other.from && to == other.to; }
};

// The shift of a rotation, in the order the moves must run so that no move
// meets a name still in use: every present index from maxLogFiles down to 1
// moves up by one; a missing index is not closed up, an index above
// maxLogFiles stays where it is. present holds the indices of the rotated
// files that exist once the oldest one (maxLogFiles) has been deleted; when
// that delete failed, maxLogFiles is among them and moves to maxLogFiles + 1.
inline QVector<RotationRename> rotationRenames(unsigned int maxLogFiles, const QVector<unsigned int> &present)
{
    QVector<RotationRename> renames;
    for (unsigned int k = maxLogFiles; k >= 1; --k) {
        if (present.contains(k))
            renames.append({k, k + 1});
    }
    return renames;
}

} // namespace detail
} // namespace logs
} // namespace utility
