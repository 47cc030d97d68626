// The version record of a module file: an ELF note (owner "DCT", type kVersionNoteType) in its own section
// ".note.dct.version" holding the four-part file and product versions and a table of named texts
// (FileDescription, InternalName, OriginalFilename...). Any module carries one by defining a VersionNote
// with DCT_VERSION_NOTE_ATTRIBUTES; ReadVersionRecord reads it back from the file on disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace dct {

inline constexpr uint32_t kVersionNoteType = 0x56455231;  // "VER1"

struct FileVersion {
  uint16_t major = 0;
  uint16_t minor = 0;
  uint16_t release = 0;
  uint16_t build = 0;
  bool operator==(const FileVersion&) const = default;
};

struct VersionRecord {
  FileVersion file;
  FileVersion product;
  std::map<std::string, std::string> texts;  // key -> UTF-8 value
};

// The record of the named module file; nothing when the file cannot be read, is no ELF file of this machine's
// byte order, or carries no record.
std::optional<VersionRecord> ReadVersionRecord(const std::string& path);
// The file version of the named module file, or of the module holding this code when path is empty; all
// four numbers 0 when there is no record.
FileVersion ReadFileVersion(const std::string& path);

// The in-memory form of the note. texts is a sequence of NUL-terminated key and value pairs closed by an
// empty key, padded with NULs to a multiple of 4 bytes.
template <std::size_t N>
struct VersionNote {
  static constexpr std::size_t kTextBytes = (N + 3) / 4 * 4;
  uint32_t name_size;
  uint32_t desc_size;
  uint32_t type;
  char name[4];
  uint16_t file[4];
  uint16_t product[4];
  char texts[kTextBytes];
};

// Builds a note from a string literal of "key\0value\0...key\0value\0" (the literal's own NUL closes it).
template <std::size_t N>
constexpr VersionNote<N> MakeVersionNote(FileVersion file, FileVersion product, const char (&texts)[N]) {
  VersionNote<N> note{};
  note.name_size = 4;
  note.desc_size = static_cast<uint32_t>(16 + VersionNote<N>::kTextBytes);
  note.type = kVersionNoteType;
  note.name[0] = 'D';
  note.name[1] = 'C';
  note.name[2] = 'T';
  note.name[3] = '\0';
  note.file[0] = file.major;
  note.file[1] = file.minor;
  note.file[2] = file.release;
  note.file[3] = file.build;
  note.product[0] = product.major;
  note.product[1] = product.minor;
  note.product[2] = product.release;
  note.product[3] = product.build;
  for (std::size_t i = 0; i < N; ++i) note.texts[i] = texts[i];
  return note;
}

#define DCT_VERSION_NOTE_ATTRIBUTES __attribute__((section(".note.dct.version"), used, aligned(4)))

}  // namespace dct
