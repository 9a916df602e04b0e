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
//
// With compressed files (setCompressRotatedFiles, or a storage budget, which
// knows them too) an index may hold logging.<k>.log, logging.<k>.log.gz or
// logging.<k>.log.zst, and every form of it moves or goes together:
//   logging.3.log.gz         deleted
//   logging.2.log.gz      -> logging.3.log.gz
//   logging.1.log         -> logging.2.log      (compressed later, off the call)

#include "file/compression.h"

#include <QString>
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

// The forms an index of a rotated file can take: plain alone while the
// library knows no compressed files (both options off: the plain behaviour),
// else the plain form and one per codec the build has.
inline QVector<Codec> rotatedForms(bool withCompressed)
{
    QVector<Codec> forms{Codec::None};
    if (withCompressed) {
        forms << Codec::Gzip;
        if (codecBuilt(Codec::Zstd))
            forms << Codec::Zstd;
    }
    return forms;
}

// A rotated file's name without its folder, taken apart.
struct RotatedName
{
    unsigned int index = 0;
    Codec form = Codec::None;
};

// True when fileName is "<baseName>.<index>.log" followed by nothing or by a
// codec's suffix (".gz", ".zst"), the index decimal from 1, without leading
// zeros, below 1000.
inline bool parseRotatedName(const QString &fileName, const QString &baseName, RotatedName &name)
{
    if (!fileName.startsWith(baseName + QLatin1Char('.')))
        return false;
    int at = baseName.size() + 1;
    const int digitsStart = at;
    unsigned int index = 0;
    while (at < fileName.size() && fileName.at(at).isDigit() && fileName.at(at).unicode() < 128
           && at - digitsStart < 3) {
        index = index * 10 + unsigned(fileName.at(at).unicode() - '0');
        ++at;
    }
    if (at == digitsStart || index == 0 || fileName.at(digitsStart) == QLatin1Char('0'))
        return false;
    const QString rest = fileName.mid(at);
    for (const Codec form : {Codec::None, Codec::Gzip, Codec::Zstd}) {
        if (rest == QLatin1String(".log") + codecSuffix(form)) {
            name.index = index;
            name.form = form;
            return true;
        }
    }
    return false;
}

} // namespace detail
} // namespace logs
} // namespace utility
