// The address under which the technician's machine can be reached: asked of
// public web pages that report the caller's Internet address (the pages
// come from the configuration only; none are built in), or the machine's own
// network name. Every page request has a short time limit and can be
// cancelled; the requests run on the calling thread, which the cancel test
// may use to keep its window alive.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vantrel {

inline constexpr int kWanIPProviderCount = 6;

struct TWanIPLookup {
  // Entry i: the page address without scheme ("host[:port]/path"); an empty
  // address is skipped without a request.
  std::vector<std::string> pages = std::vector<std::string>(kWanIPProviderCount);
  // The time limit of one request, connection and answer together.
  int timeoutMs = 3000;
  // Asked while a request waits; true ends the whole lookup.
  std::function<bool()> cancelled;
  // The entry to begin with (0..5); uniform random when not set.
  std::function<int()> startEntry;
};

// Section "RemoteRecView": "wanIPProvider0" .. "wanIPProvider5" and "wanIPTimeoutMs".
TWanIPLookup ReadWanIPLookupFromConfig();

// The public address, or "" when no entry gave a valid one (or the lookup was cancelled).
std::string GetWANIP(const TWanIPLookup& lookup);
// The machine's network name; "127.0.0.1" when it has none.
std::string GetLANIP();
// The body of a plain HTTP GET of the address, whatever the status; "" when
// there is no answer within the time limit, the address is not plain HTTP,
// or the request was cancelled.
std::string GetHTMLPage(const std::string& address, int timeoutMs, const std::function<bool()>& cancelled = {});
std::string getHTMLCodeBetween(const std::string& text, const std::string& startMarker, const std::string& endMarker);
std::string RemoveControlChars(const std::string& text);
// Four dot-separated parts, each (blanks at its ends removed) 1 to 3 digits of value 0 to 255.
bool isValidIPAddress(const std::string& answer);

}  // namespace vantrel
