// SPDX-License-Identifier: MIT
#pragma once

// The storage budget of a log folder (setStorageBudget) as a plan, apart from
// the files: which rotated files go so that the folder's log files stay
// within a number of bytes and the rotated ones within an age. Pure. Private:
// not installed.
//
// The files counted are the current file and every rotated one (plain or
// compressed, counted as they are on disk, of every base name: what the
// purge and the mail see). Only rotated files are ever removed, the oldest
// first: a file older than the age limit goes whatever the total; then, while
// the total is above the byte limit, the oldest file left goes. The current
// file is never removed, even when it alone is over the limit.

#include <QString>
#include <QVector>
#include <QtGlobal>

#include <algorithm>

namespace utility {
namespace logs {
namespace detail {

struct BudgetFile
{
    QString path;
    qint64 size = 0;
    qint64 modifiedMs = 0;  // the last record's time: a compressed file keeps its plain file's
    unsigned int index = 0; // the rotated index; orders files of the same time (higher is older)
    bool current = false;
};

struct BudgetRemoval
{
    enum Reason {
        OverSize,
        OverAge,
    };
    int file; // index into the files given
    Reason reason;
    bool operator==(const BudgetRemoval &other) const { return file == other.file && reason == other.reason; }
};

// The removals, in the order to make them (the oldest first). maxBytes or
// maxAgeMs of 0 or less: no limit of that kind.
inline QVector<BudgetRemoval> budgetRemovals(const QVector<BudgetFile> &files, qint64 maxBytes, qint64 maxAgeMs,
                                             qint64 nowMs)
{
    QVector<int> order;
    qint64 total = 0;
    for (int i = 0; i < files.size(); ++i) {
        total += files[i].size;
        if (!files[i].current)
            order << i;
    }
    std::stable_sort(order.begin(), order.end(), [&files](int a, int b) {
        if (files[a].modifiedMs != files[b].modifiedMs)
            return files[a].modifiedMs < files[b].modifiedMs;
        if (files[a].index != files[b].index)
            return files[a].index > files[b].index;
        return files[a].path < files[b].path;
    });
    QVector<BudgetRemoval> removals;
    for (const int i : order) {
        if (maxAgeMs > 0 && nowMs - files[i].modifiedMs > maxAgeMs) {
            removals.append({i, BudgetRemoval::OverAge});
            total -= files[i].size;
        } else if (maxBytes > 0 && total > maxBytes) {
            removals.append({i, BudgetRemoval::OverSize});
            total -= files[i].size;
        }
    }
    return removals;
}

} // namespace detail
} // namespace logs
} // namespace utility
