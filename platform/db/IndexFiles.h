// Files kept in the backup index, fetched onto this client.
//
// The index is a fixture folder named by the setting [Index] dIndexFilesDir (a test or the host
// program fills it). A fetch copies every regular file of that folder whose name matches one of the
// patterns (shell wildcards) into the target folder; each fetch is appended as one line to
// "fetches.log" in the index folder:
//   <host> <fleet> <app> <to-time> <view> <target folder> <pattern>...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// 0 when the matching files were copied (also when none matched); ENOENT without an index folder,
// the errno of a failed copy otherwise.
int GetIndexFiles(const std::string& host, uint32_t fleet, uint32_t app, uint32_t toTime, uint32_t fromTime, int view,
                  int flags, const std::string& targetDir, const std::vector<std::string>& patterns,
                  std::vector<std::string>* fetched);
