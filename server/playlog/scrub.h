// The scrubbing every kept play-log line passes through, and the area a
// line belongs to. Network addresses become "at home" or "away", paths
// shrink to their last element, URLs to the last element of their path,
// query strings and the values of secret-like or personal keys disappear
// (each removed value is one "…"). Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vc::playlog {

inline constexpr std::string_view kAtHome = "at home";
inline constexpr std::string_view kAway = "away";
inline constexpr std::string_view kRemoved = "\u2026";

// Quoted parts first (a quoted path, spaces and all, shrinks to its name),
// then every word; the result is one line with single spaces.
std::string clean_text(std::string_view text);
// Each white-space separated word through clean_word, joined by one space.
std::string clean_words(std::string_view text);
std::string clean_word(std::string_view word);
// An address, a query string, a URL or a path as what may be kept of it.
std::string clean_value(std::string_view value);
bool looks_like_path(std::string_view s);
// The last element of a path; "/" and "\" both separate, a drive or share
// in front is dropped. Nothing left gives "\", an empty path ".".
std::string base(std::string_view path);
// The location word of an IP address with or without a port (IPv6 in
// brackets, zones allowed); nothing for any other text, host names too.
std::optional<std::string_view> address(std::string_view s);
// "at home" for loopback, private and link-local addresses, else "away";
// nothing when ip is no IP address.
std::optional<std::string_view> where(std::string_view ip);
// Keys whose values never reach the play log: personal and secret-like ones.
bool dropped(std::string_view key);
// What part of the server wrote the message: play, decide, convert, seek,
// serve or quality.
std::string_view area_of(std::string_view message);

}  // namespace vc::playlog
