#pragma once

#include <cstdint>

// The macOS values that the core is written against. They are the layer's own
// constants: Linux has no BSD flags, and its xattr option values differ from
// macOS's, so these are never passed to a Linux call unchanged.
namespace tarnwick::sys {

// BSD file flags (st_flags).
inline constexpr std::uint32_t UF_NODUMP = 0x00000001;
inline constexpr std::uint32_t UF_IMMUTABLE = 0x00000002;
inline constexpr std::uint32_t UF_APPEND = 0x00000004;
inline constexpr std::uint32_t UF_OPAQUE = 0x00000008;
inline constexpr std::uint32_t UF_COMPRESSED = 0x00000020;
inline constexpr std::uint32_t UF_TRACKED = 0x00000040;
inline constexpr std::uint32_t UF_DATAVAULT = 0x00000080;
inline constexpr std::uint32_t UF_HIDDEN = 0x00008000;
inline constexpr std::uint32_t SF_ARCHIVED = 0x00010000;
inline constexpr std::uint32_t SF_IMMUTABLE = 0x00020000;
inline constexpr std::uint32_t SF_APPEND = 0x00040000;
inline constexpr std::uint32_t SF_RESTRICTED = 0x00080000;
inline constexpr std::uint32_t SF_NOUNLINK = 0x00100000;
inline constexpr std::uint32_t SF_FIRMLINK = 0x00800000;
inline constexpr std::uint32_t SF_DATALESS = 0x40000000;

// Extended flags of the clone facts.
inline constexpr std::uint64_t EF_MAY_SHARE_BLOCKS = 0x1;
inline constexpr std::uint64_t EF_SHARES_ALL_BLOCKS = 0x40;

// Options of the extended-attribute calls (macOS meaning and values).
inline constexpr int xattrNoFollow = 0x0001;         // XATTR_NOFOLLOW: path forms act on a final symlink itself
inline constexpr int xattrCreate = 0x0002;           // XATTR_CREATE: fail with EEXIST when present
inline constexpr int xattrReplace = 0x0004;          // XATTR_REPLACE: fail with ENODATA when absent
inline constexpr int xattrShowCompression = 0x0020;  // XATTR_SHOWCOMPRESSION: reach the compression attributes of a compressed file

// The two attributes of transparent compression, by their macOS names.
inline constexpr const char* decmpfsXattrName = "com.apple.decmpfs";
inline constexpr const char* resourceForkXattrName = "com.apple.ResourceFork";

// clonefile flags.
inline constexpr int CLONE_NOFOLLOW = 0x0001;
inline constexpr int CLONE_NOOWNERCOPY = 0x0002;
// Leaves the clone unflushed: the caller makes a whole group durable at once.
inline constexpr int CLONE_NOFLUSH = 0x0004;

// renamex_np flags.
inline constexpr unsigned RENAME_SWAP = 0x00000002;
inline constexpr unsigned RENAME_EXCL = 0x00000004;

}  // namespace tarnwick::sys
