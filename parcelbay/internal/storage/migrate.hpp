// Moving files from the owner's fallback inbox into the documents folder:
// copied, committed like a received file, and the source removed only when
// it has provably not changed meanwhile. Blocks.
#pragma once

#include "base/error.hpp"
#include "parcelbay/internal/storage/storage.hpp"

#include <string>
#include <vector>

namespace parcelbay::storage {

struct MigrationResult {
    int Migrated = 0;
    std::vector<std::string> Failed;  // names not moved, in name order
};

// The directories are opened ones, so that a link put in place of a level
// of their paths is never followed.
base::Result<MigrationResult> MigrateFiles(const Dir& fallbackDir, const Dir& documentsDir);
base::Status MigrateOneFile(const Dir& sourceDir, const Dir& targetDir, const std::string& name);

}  // namespace parcelbay::storage
