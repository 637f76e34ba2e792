#pragma once

// The platform layer: macOS file-system services on Linux. Every file-system
// call on a user file goes through these.
#include "Platform/Clone.hpp"
#include "Platform/FaultInjection.hpp"
#include "Platform/FileFlags.hpp"
#include "Platform/FileIO.hpp"
#include "Platform/FileStamp.hpp"
#include "Platform/FileStatus.hpp"
#include "Platform/FileTimes.hpp"
#include "Platform/FolderEntries.hpp"
#include "Platform/NativeCompression.hpp"
#include "Platform/Permissions.hpp"
#include "Platform/Rename.hpp"
#include "Platform/SysConstants.hpp"
#include "Platform/Volume.hpp"
#include "Platform/Xattr.hpp"
