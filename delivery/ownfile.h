#pragma once

#include <QByteArrayView>
#include <QFile>
#include <QString>

namespace ql {

// The pipeline's own working files (part files, stored chunks, staged files) live in folders
// anyone with access to the library folder can write into. A link planted under one of their
// names must never lead a read or a write outside, so these helpers open and count only
// regular files, never what a link points to.

// True when path is a regular file itself, not a link (to a file or not), a folder or a device.
// Any thread.
bool isOwnFile(const QString &path);

// Opens path (created when missing, for a write mode) without following a link: for a write
// mode a link or other non-regular file at the name is removed first (the link, never its
// target) and a regular file is created in its place; a folder there fails the open. False with the
// reason in file.errorString() or error. Any thread.
bool openOwnFile(QFile &file, const QString &path, QIODevice::OpenMode mode,
                 QString *error = nullptr);

// Writes all of data. A short write is written on from where it stopped, so that a full disk
// is reported with the system's own text ("No space left on device") instead of none; false
// with that text in error. path names the file where the device does not (an opened handle).
// Any thread.
bool writeAll(QIODevice &device, QByteArrayView data, QString *error = nullptr,
              const QString &path = {});

// Copies the regular file at source, opened without following a link and without waiting on a
// pipe, to destination through a save-file (whole or not at all), and gives it the source's
// permissions, so that a script stays executable. The destination's folder must exist. With
// sha256, the lower-case digest of what was written. False on any failure, with the reason in
// error. Any thread.
bool copyOwnFile(const QString &source, const QString &destination, QString *sha256 = nullptr,
                 QString *error = nullptr);

} // namespace ql
