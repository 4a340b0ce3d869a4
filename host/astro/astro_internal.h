// astro_internal.h - what the library's own files share.
#pragma once

#include <string>
#include <vector>

#include "astro.h"

namespace astro {

// The headers (INDEXID, SCALE_L/SCALE_U, NSTARS) of the index files among paths.
std::vector<IndexFile> ReadIndexHeaders(const std::vector<std::string> &paths);

// Reads double columns (by name, any case) of the first table extension.
bool ReadColumns(const std::string &path, const std::vector<const char *> &names,
                 std::vector<std::vector<double>> *cols, std::string *error);

// Rows of the first extension of a FITS table file; -1 when unreadable.
long FitsTableRows(const std::string &path);

// A fresh private directory under TMPDIR (or /tmp); "" on failure.
std::string MakeTempDir(const std::string &tag);
// Removes a directory this library made, with the files directly in it.
void RemoveTempDir(const std::string &dir);

}  // namespace astro
