// Moving files from the owner's fallback inbox into the documents folder:
// copied, committed like a received file, and the source removed only when
// it has provably not changed meanwhile. Blocks.
#pragma once

#include "base/error.hpp"

#include <string>
#include <vector>

namespace parcelbay::storage {

struct MigrationResult {
    int Migrated = 0;
    std::vector<std::string> Failed;  // names not moved, in name order
};

base::Result<MigrationResult> MigrateFiles(const std::string& fallbackDir,
                                           const std::string& documentsDir);
base::Status MigrateOneFile(const std::string& sourceDir, const std::string& targetDir,
                            const std::string& name);

}  // namespace parcelbay::storage
