// The settings list of a component object: named, typed values with defaults, declared once while the object
// is created and afterwards changed only in their values. Look-ups by ID ignore letter case (Latin and
// Cyrillic) and take the first match.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/variant.h"

namespace dct {

// The declared type of a setting; informative only, values are never checked against it.
enum TDataType : uint8_t { dtNumber = 0, dtString = 1, dtDateTime = 2, dtBoolean = 3 };

struct TSettingStruct {
  std::string ID;  // at most 255 characters
  Variant Value;
  TDataType ValueType = dtString;
  Variant Default;
  bool ReadOnly = false;  // informative only, never enforced
  std::string Name;       // display name, at most 255 characters
  std::string Description;
};
// An entry of the list; stays valid for the life of the list (entries are never removed or moved).
using PSettingStruct = TSettingStruct*;

// The list itself. Value reads and writes through these operations are safe from any thread (they take the
// list's lock); the entries handed out by Item/Find are for the object's own thread while no other thread
// writes.
class TSettingsList {
 public:
  // Declares a setting; re-declaring an ID keeps its position, type and name and takes the new default (the
  // value is reset to it), read-only mark and description.
  void Add(std::string_view id, TDataType type, const Variant& default_value, bool read_only,
           std::string_view name, std::string_view description);
  // The value, or the default when use_default; Empty for an unknown ID.
  Variant GetValue(std::string_view id, bool use_default) const;
  bool GetReadOnly(std::string_view id) const;
  // Stores a copy; nothing happens for an unknown ID.
  void SetValue(std::string_view id, const Variant& value);
  void SetAllDefault();
  std::size_t Count() const;
  // A copy of every entry, in list order.
  std::vector<TSettingStruct> Copy() const;
  PSettingStruct Item(int index);
  PSettingStruct Find(std::string_view id);

 private:
  TSettingStruct* FindLocked(std::string_view id);
  const TSettingStruct* FindLocked(std::string_view id) const;

  mutable std::mutex mutex_;  // guards entries_ (its length and every entry's Value)
  std::deque<TSettingStruct> entries_;
};

}  // namespace dct
