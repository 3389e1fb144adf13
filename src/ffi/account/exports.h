#pragma once
// What the account and subscription export files are written with: the
// account frame, the ABI readers and status mapping, and the short names
// their code uses. Included only by those export files, never by a header.

#include "ffi/abi.h"
#include "ffi/account/frame.h"
#include "ffi/status.h"

using brenvo::Result;
using brenvo::fail;
using brenvo::ffi::ApiError;
using brenvo::ffi::StackCall;
using brenvo::account::refusal;
namespace ffi = brenvo::ffi;
namespace stack = brenvo::stack;
namespace account = brenvo::account;
namespace agent = brenvo::agent;
