#pragma once
// The library's namespace and the second name its callers know it by.

namespace vornal_remote_control {}
namespace vornal_remoteagent = vornal_remote_control;
