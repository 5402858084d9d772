// Owners of what cJSON hands out, for everyone who speaks the management
// protocol: the servers and the management tool.
#pragma once

#include <cJSON.h>

#include <memory>

namespace management {

struct JsonDeleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
// A parsed request or a reply tree.
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

struct JsonTextDeleter {
    void operator()(char *text) const { cJSON_free(text); }
};
// Text printed by cJSON.
using JsonText = std::unique_ptr<char, JsonTextDeleter>;

}  // namespace management
