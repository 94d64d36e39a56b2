// Folder trees that someone else may write while we work on them (an
// agent's workspace, where the agent's own commands run): removed, copied
// and moved without ever following a symbolic link, at any depth.
//
// Every step goes through descriptors opened with O_NOFOLLOW relative to
// the folder above, so a folder swapped for a link half-way through is
// refused rather than entered. Only folders and regular files are copied;
// links, FIFOs, sockets and devices are passed over (a FIFO is never opened,
// so a copy cannot hang on one). Trees deeper than `kMaxTreeDepth` levels
// are refused at that depth, which bounds the descriptors and the stack.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "core/base/error.h"

namespace vorlen {

inline constexpr int kMaxTreeDepth = 128;

// Removes `path` and, when it is a folder, everything in it. A link is
// removed itself, not what it names. A missing path is no error. The first
// failure ends the removal and is returned; what was removed stays removed.
Status remove_tree(const std::filesystem::path& path);

// Copies the tree of the folder `from` into the existing folder `to`:
// sub-folders are made as needed (mode 0700) and entered; a regular file is
// copied only when `to` has no entry of its name (nothing is overwritten);
// entries named `skip` are passed over at every level, as are links and
// special files. `from` and `to` themselves must not be links. Returns the
// number of files copied; the first failure ends the copy and is returned
// (what was copied stays).
//
// Each file gets its name only once all its bytes are written and on the
// disk, so a copy cut short (a kill, a full disk) leaves no part of a file
// under its name, and the same copy done again finishes it. The bytes are
// written unnamed (O_TMPFILE), or, where the file system cannot, under a
// hidden temporary name beside the file, which a kill may leave; copies
// pass such names over, and the next copy into that folder removes them
// (only regular files of that form that no copy of this process is still
// writing). The folders written into are flushed before the copy returns.
Result<std::uint64_t> copy_tree(const std::filesystem::path& from, const std::filesystem::path& to,
                                std::string_view skip);

// Makes `copy_tree` write every file under a temporary name, as on a file
// system without unnamed files. For tests.
void set_copy_temporary_names_only(bool on);

// Makes `copy_tree` call `hook` on the copying thread once each file is
// open under its temporary name or unnamed, before its bytes are written;
// an empty hook ends that. Set while no copy runs. For tests.
void set_copy_file_opened_hook(std::function<void()> hook);

// Renames `from` to `to` only when nothing exists at `to`; fails with
// "File exists" (EEXIST) otherwise, and with EXDEV across file systems.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps the names of `a` and `b` in one step (both must exist): no moment
// has either name missing. Fails with EINVAL where the file system cannot.
Status exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Creates the folder `path` (mode 0700), failing with EEXIST when anything
// is already there. The parent must exist.
Status create_new_dir(const std::filesystem::path& path);

}  // namespace vorlen
