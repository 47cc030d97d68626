// The common (all users) application data folder. The environment variable DCT_COMMON_APPDATA overrides
// it; otherwise /var/lib when the wanted sub-folder can be created and written there, else the user's data
// folder ($XDG_DATA_HOME, by default ~/.local/share).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dct {

// The folder that holds `relative` (e.g. "dct_lomarmobile/DataBuffer") in the common application data
// folder, ending with "/". Creates the missing folders; when none of the places can be created, the
// first place that applies is returned anyway and opening files there fails later with a clear text.
std::string CommonAppDataFolder(std::string_view relative);

// The places tried, in order: the override alone when set, otherwise /var/lib, then the user's data folder.
std::vector<std::string> CommonAppDataCandidates();

// The first of `bases` under which `relative` can be created and written (with "/" appended), creating it;
// the first base + relative when none can.
std::string ChooseWritableFolder(const std::vector<std::string>& bases, std::string_view relative);

// Lets all local users read and write the folder (adds rwx for all when it lacks them); failures ignored.
void OpenFolderToAllUsers(const std::string& folder) noexcept;

}  // namespace dct
