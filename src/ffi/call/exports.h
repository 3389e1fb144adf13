#pragma once
// What the call export files are written with: the call frame, the ABI
// readers and the short names their code uses. Included only by those export
// files, never by a header.

#include "ffi/abi.h"
#include "ffi/call/frame.h"

// Named here so the short name below needs no engine header.
namespace brenvo::engine::session {}

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
using brenvo::ffi::StackCall;
namespace ffi = brenvo::ffi;
namespace cx = brenvo::ffi::call_export;
namespace stack = brenvo::stack;
namespace session = brenvo::engine::session;
namespace handle = brenvo::handle;
