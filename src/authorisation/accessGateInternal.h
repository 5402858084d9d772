// Parts of the access check that its tests reach directly.
#pragma once

namespace authorisation {

// Used when the reader settings cannot be read: a placeholder host that
// names no deployment (installers set the real service through serverUrl),
// and the action of GrantAccess in the service namespace.
inline constexpr char kBuiltinEndpoint[] = "https://accessgate.invalid/ws/AccessGate";
inline constexpr char kBuiltinSoapAction[] = "http://readerd.invalid/accessgate/GrantAccess";

}  // namespace authorisation
