/*
 * Reads a module file's version record from disk. The file must be ELF with this machine's byte
 * order, because every field is copied in native order. Its section headers are read in the 32- or
 * 64-bit layout that the ident bytes name. Each note section up to 1 MiB is then scanned for the
 * note with owner "DCT" and type kVersionNoteType. That note's descriptor is decoded into two
 * four-part versions and a key/value text table.
 */
#include "platform/version_record.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/module_info.h"

namespace dct {
namespace {

// Owns a read-only descriptor that it closes on destruction. O_CLOEXEC keeps the descriptor from
// being inherited across exec.
class FileHandle {
 public:
  explicit FileHandle(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  bool IsOpen() const noexcept { return fd_ >= 0; }
  // Reads exactly size bytes at offset; false on a short read or an error.
  bool ReadAt(uint64_t offset, void* buffer, size_t size) const {
    auto* out = static_cast<char*>(buffer);
    // pread may return fewer bytes than asked, so the loop keeps reading from the advanced offset.
    // A return of 0 (end of file) or -1 counts as failure.
    while (size > 0) {
      ssize_t n = pread(fd_, out, size, static_cast<off_t>(offset));
      if (n <= 0) return false;
      out += n;
      offset += static_cast<uint64_t>(n);
      size -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// Caps the buffer allocated for one note section, so a corrupt size cannot demand a huge
// allocation.
constexpr uint64_t kMaxNoteSection = 1 << 20;

struct Section {
  uint32_t type;
  uint64_t offset;
  uint64_t size;
};

template <class Ehdr, class Shdr>
std::vector<Section> ReadSections(const FileHandle& file) {
  Ehdr header{};
  if (!file.ReadAt(0, &header, sizeof header)) return {};
  // A header entry size that does not match this layout, a count of 0, or a count at or above
  // SHN_LORESERVE gives no sections.
  if (header.e_shentsize != sizeof(Shdr) || header.e_shnum == 0 || header.e_shnum >= SHN_LORESERVE) return {};
  std::vector<Section> sections;
  for (uint32_t i = 0; i < header.e_shnum; ++i) {
    Shdr shdr{};
    if (!file.ReadAt(header.e_shoff + uint64_t{i} * sizeof(Shdr), &shdr, sizeof shdr)) return {};
    sections.push_back(Section{shdr.sh_type, shdr.sh_offset, shdr.sh_size});
  }
  return sections;
}

uint32_t ReadU32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t ReadU16(const unsigned char* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

FileVersion ReadVersion(const unsigned char* p) {
  return FileVersion{ReadU16(p), ReadU16(p + 2), ReadU16(p + 4), ReadU16(p + 6)};
}

std::optional<VersionRecord> ParseDesc(const unsigned char* desc, size_t size) {
  // The descriptor must hold at least its two versions, 8 bytes each.
  if (size < 16) return std::nullopt;
  VersionRecord record;
  record.file = ReadVersion(desc);
  record.product = ReadVersion(desc + 8);
  const char* p = reinterpret_cast<const char*>(desc + 16);
  const char* end = reinterpret_cast<const char*>(desc + size);
  auto next = [&](std::string& out) {
    const char* nul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    if (!nul) return false;
    out.assign(p, nul);
    p = nul + 1;
    return true;
  };
  std::string key, value;
  while (p < end && next(key) && !key.empty() && next(value)) record.texts[key] = value;
  return record;
}

// Each note is a 12-byte header (name size, descriptor size, type), then the name and the
// descriptor, each padded to 4 bytes. For example, name_size 4 and desc_size 21 give a body offset
// of 16 and a next note 16 + 24 = 40 bytes on. The sizes are summed in 64 bits so they cannot wrap
// around.
std::optional<VersionRecord> FindNote(const std::vector<unsigned char>& data) {
  size_t pos = 0;
  while (data.size() - pos >= 12) {
    uint32_t name_size = ReadU32(&data[pos]);
    uint32_t desc_size = ReadU32(&data[pos + 4]);
    uint32_t type = ReadU32(&data[pos + 8]);
    uint64_t name_padded = (uint64_t{name_size} + 3) / 4 * 4;
    uint64_t desc_padded = (uint64_t{desc_size} + 3) / 4 * 4;
    uint64_t body = 12 + name_padded;
    // The unpadded descriptor must fit before it is parsed. The padded one must fit before the
    // scan moves past it.
    if (body + desc_size > data.size() - pos) return std::nullopt;
    const auto* name = reinterpret_cast<const char*>(&data[pos + 12]);
    // Comparing 4 bytes includes the name's closing NUL.
    if (type == kVersionNoteType && name_size == 4 && std::memcmp(name, "DCT", 4) == 0)
      return ParseDesc(&data[pos + body], desc_size);
    if (body + desc_padded > data.size() - pos) return std::nullopt;
    pos += static_cast<size_t>(body + desc_padded);
  }
  return std::nullopt;
}

}  // namespace

std::optional<VersionRecord> ReadVersionRecord(const std::string& path) {
  FileHandle file(path);
  if (!file.IsOpen()) return std::nullopt;
  unsigned char ident[EI_NIDENT];
  if (!file.ReadAt(0, ident, sizeof ident) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return std::nullopt;
  const unsigned char own_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  if (ident[EI_DATA] != own_order) return std::nullopt;
  std::vector<Section> sections;
  if (ident[EI_CLASS] == ELFCLASS64)
    sections = ReadSections<Elf64_Ehdr, Elf64_Shdr>(file);
  else if (ident[EI_CLASS] == ELFCLASS32)
    sections = ReadSections<Elf32_Ehdr, Elf32_Shdr>(file);
  for (const auto& section : sections) {
    // Empty or oversized note sections are skipped rather than failing the whole read.
    if (section.type != SHT_NOTE || section.size == 0 || section.size > kMaxNoteSection) continue;
    std::vector<unsigned char> data(static_cast<size_t>(section.size));
    if (!file.ReadAt(section.offset, data.data(), data.size())) continue;
    if (auto record = FindNote(data)) return record;
  }
  return std::nullopt;
}

FileVersion ReadFileVersion(const std::string& path) {
  // An empty path means the module that holds this code.
  auto record = ReadVersionRecord(path.empty() ? ModuleFilePath() : path);
  return record ? record->file : FileVersion{};
}

}  // namespace dct
