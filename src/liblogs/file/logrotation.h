// SPDX-License-Identifier: MIT
#pragma once

// The renames of a rotation as a plan, apart from the files: which rotated
// file moves to which index, in the order the moves must run so that no move
// meets a name still in use. Pure. Private: not installed.

#include <QVector>

namespace utility {
namespace logs {
namespace detail {

// Rotated file `from` becomes rotated file `to` (from + 1).
struct RotationRename
{
    unsigned int from;
    unsigned int to;
    bool operator==(const RotationRename &other) const { return from == other.from && to == other.to; }
};

// The shift of a rotation: every present index from maxLogFiles down to 1
// moves up by one; a missing index is not closed up, an index above
// maxLogFiles stays where it is. present holds the indices of the rotated
// files that exist once the oldest one (maxLogFiles) has been deleted; when
// that delete failed, maxLogFiles is among them and moves to maxLogFiles + 1.
QVector<RotationRename> rotationRenames(unsigned int maxLogFiles, const QVector<unsigned int> &present);

} // namespace detail
} // namespace logs
} // namespace utility
