#pragma once
// GET and PUT /settings: the owner's compression settings, for everything
// and per folder, as JSON. A PUT is checked whole before anything changes
// and is written to the cache before it answers. No state of its own.
#include <nlohmann/json.hpp>

#include "app/task/settings_book.hpp"
#include "app/util/result.hpp"
#include "app/web/context.hpp"

namespace web {

// {"folders":[{"encodedPath":…,"keepMetadata":…,"path":…,"profile":…}],"global":{"keepMetadata":…,"profile":…}}
nlohmann::json SettingsJson(const task::SettingsChoice& choice);
// A PUT body over the settings that hold now: "global" and "folders" replace
// theirs when given. An error that says what is wrong with the body.
util::Result<task::SettingsChoice> SettingsFromBody(std::string_view body, const task::SettingsChoice& now);

class SettingsRoutes {
public:
    explicit SettingsRoutes(task::SettingsBook& book) : book_(book) {}
    void Get(Context& context) const;
    void Put(Context& context) const;

private:
    task::SettingsBook& book_;
};

}  // namespace web
