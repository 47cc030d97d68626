/*
 * Implements the settings list. Each public operation takes the list's mutex and then finds
 * entries with FindLocked, a linear search by ID that ignores case, so FindLocked needs the lock
 * already held. Values pass through OwnedCopy, so the list never keeps a by-reference VARIANT.
 * Entries live in a deque that only grows at the end, which is why Item and Find can hand out
 * plain pointers.
 */
#include "core/settings.h"

#include "platform/text.h"

namespace dct {
namespace {

constexpr std::size_t kShortStringChars = 255;

// A stored value never refers to memory of the caller's: references are replaced by the value referred to.
Variant OwnedCopy(const Variant& value) {
  if (!(value.Raw().vt & VT_BYREF)) return value;
  VARIANT raw;
  AutVariantInit(&raw);
  HRESULT hr = AutVariantCopyInd(&raw, &value.Raw());
  if (FAILED(hr)) throw VariantTypeCastError("Недопустимое значение настройки", hr);
  return Variant::Attach(raw);
}

}  // namespace

// Returns the first match. Add reuses an existing entry, so two IDs differing only in case never
// coexist.
TSettingStruct* TSettingsList::FindLocked(std::string_view id) {
  for (auto& entry : entries_)
    if (EqualIgnoreCaseUtf8(entry.ID, id)) return &entry;
  return nullptr;
}

const TSettingStruct* TSettingsList::FindLocked(std::string_view id) const {
  return const_cast<TSettingsList*>(this)->FindLocked(id);
}

void TSettingsList::Add(std::string_view id, TDataType type, const Variant& default_value, bool read_only,
                        std::string_view name, std::string_view description) {
  // The ID is truncated before the look-up, so a long ID and its truncated form reach the same
  // entry.
  std::string short_id = TruncateUtf8(id, kShortStringChars);
  std::lock_guard lock(mutex_);
  if (auto* entry = FindLocked(short_id)) {
    entry->Value = OwnedCopy(default_value);
    entry->Default = OwnedCopy(default_value);
    entry->ReadOnly = read_only;
    entry->Description = std::string(description);
    return;
  }
  entries_.push_back(TSettingStruct{std::move(short_id), OwnedCopy(default_value), type, OwnedCopy(default_value), read_only,
                                    TruncateUtf8(name, kShortStringChars), std::string(description)});
}

Variant TSettingsList::GetValue(std::string_view id, bool use_default) const {
  std::lock_guard lock(mutex_);
  const auto* entry = FindLocked(id);
  if (!entry) return Variant();
  return use_default ? entry->Default : entry->Value;
}

bool TSettingsList::GetReadOnly(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto* entry = FindLocked(id);
  return entry && entry->ReadOnly;
}

void TSettingsList::SetValue(std::string_view id, const Variant& value) {
  // The copy is made before locking, so a failing dereference throws without touching the list.
  // The copy is dropped for an unknown ID.
  Variant copy = OwnedCopy(value);
  std::lock_guard lock(mutex_);
  if (auto* entry = FindLocked(id)) entry->Value = std::move(copy);
}

void TSettingsList::SetAllDefault() {
  std::lock_guard lock(mutex_);
  for (auto& entry : entries_) entry.Value = entry.Default;
}

std::size_t TSettingsList::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<TSettingStruct> TSettingsList::Copy() const {
  std::lock_guard lock(mutex_);
  return std::vector<TSettingStruct>(entries_.begin(), entries_.end());
}

PSettingStruct TSettingsList::Item(int index) {
  std::lock_guard lock(mutex_);
  if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return nullptr;
  // The pointer outlives the lock, so reads and writes through it are not guarded by the mutex.
  return &entries_[static_cast<std::size_t>(index)];
}

PSettingStruct TSettingsList::Find(std::string_view id) {
  std::lock_guard lock(mutex_);
  return FindLocked(id);
}

}  // namespace dct
