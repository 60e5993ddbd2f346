// The commit step shared by receiving and migration: a finished temporary
// file becomes visible under a name that never replaces an existing entry;
// and the clean-up of what an interrupted receive left in staging.
#pragma once

#include "base/error.hpp"
#include "parcelbay/internal/storage/storage.hpp"

#include <string>

namespace parcelbay::storage {

inline constexpr int kMaxNameNumber = 999;

// commitTemporaryFile links the finished temporary file tempName of the
// directory temp into dir under name or the first free "name (n)", removes
// the temporary name and flushes dir. On failure nothing of the commit is
// left behind. Returns the committed file's path. Blocks.
base::Result<std::string> commitTemporaryFile(const Dir& temp, const std::string& tempName,
                                              const Dir& dir, const std::string& name);

// syncDirectory flushes a directory's entries to stable storage. Blocks.
base::Status syncDirectory(const std::string& dir);
base::Status syncDirectory(const Dir& dir);

// SweepStaging removes partial files that an interrupted receive left in the
// staging directory of dir. Only the single receiver may call it. Blocks.
void SweepStaging(const Dir& dir);

}  // namespace parcelbay::storage
