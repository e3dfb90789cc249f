// The kept-writes file: what the document still keeps for the database
// when it closes (request results, scheduled events' rows, racks' software
// versions, fault operations, relay cycle counts racks reported) saved in a small file beside the database, so
// that the next start writes it before it does anything else.  Node and
// rack connection states are not saved: every start marks all offline.
//
// The file is written whole or not at all: into a temporary file beside it,
// synced, renamed over the file's name, and the directory synced.  Its
// layout, all numbers little-endian:
//   "DRVKEPT" and the version, "2"              8 bytes
//   records: u32 length, u32 CRC-32 of the body, body (length bytes)
//   the last record's body is the end mark: kind 0xFF and the u32 count of
//   the records before it
// A body starts with its kind (u8).  Version 2 added the kind of relay
// cycle counts (6); a version 1 file reads as before, and a file of a later
// version than this reader's is refused.  A file whose header, a length, a
// checksum, a field, the end mark or the count does not hold, or that has
// anything after the end mark, is refused whole: nothing of it is applied.
// Sizes are bounded on read (the file, each record, each text).
//
// No state of its own; callers on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "DocKeptWrites.h"

// Largest file read (far above the kept faults' bound), largest record.
inline constexpr size_t kKeptFileMaxBytes = 32u << 20;
inline constexpr size_t kKeptRecordMaxBytes = 4096;

// The file of a database: beside it, its name without the extension and
// ".kept" (drovana.mdb: drovana.kept), as an absolute path.
std::string KeptWritesFileFor(const std::string& databasePath);
// A path made absolute against the current directory.
std::string AbsolutePath(const std::string& path);

// The bytes of the file for `kept` (node and rack states left out), and the
// number of records in it.
std::string EncodeKeptWrites(const KeptWrites& kept, size_t* records = nullptr);

// Reads the bytes of a file into `out` (its request, schedule, version and
// fault parts; out is cleared first).  False with the reason in `why` when
// they are refused; `out` is then empty.
bool DecodeKeptWrites(const std::string& bytes, KeptWrites& out, std::string& why);

// Writes the file whole (temporary file, sync, rename, directory synced).
// False with the reason in `why`; the file that was there stays as it was.
bool SaveKeptWritesFile(const std::string& path, const std::string& bytes, std::string& why);

enum class KeptFileRead { kNone, kRead, kRefused };
// Reads the file (a regular file of at most kKeptFileMaxBytes, not through a
// symbolic link) and decodes it.  kNone when there is no file.
KeptFileRead LoadKeptWritesFile(const std::string& path, KeptWrites& out, std::string& why);

// Removes the file and syncs its directory; false with the reason in `why`.
bool RemoveKeptWritesFile(const std::string& path, std::string& why);
