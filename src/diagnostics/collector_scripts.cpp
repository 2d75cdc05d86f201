/*
 * Gathers network, system and crash facts through shell scripts kept as text, and hands one out by
 * its source name. Nothing is run here: a lookup joins the shared `need` function with the chosen
 * script and returns the text. Inside a script, `need` comes first, then system commands or files
 * feed jq, which shapes the one document that is printed. Fields a system does not supply become
 * null or a default instead of stopping the script. All of it is constant data, so lookups share
 * no changing state and need no order.
 */
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "diagnostics/evidence_collectors.h"

namespace vpn::diagnostics {

namespace {

// Each script prints one compact JSON document in the shape the other platform's collector
// prints. A program a script needs and cannot find ends it with 127, which reads as "notFound".
constexpr std::string_view need_helper =
    R"SH(need() { for p in "$@"; do command -v "$p" >/dev/null 2>&1 || exit 127; done; }
)SH";

// Gives one row per address, not per interface: an interface with index 2 that holds one IPv4 and
// one IPv6 address yields two rows with InterfaceIndex 2, and one without addresses yields none.
// Family 23 marks IPv6 and 2 marks IPv4, as in the routes and dns scripts. The state tests run
// from worst to best, so an address that is both failed and tentative is reported as "Duplicate".
constexpr std::string_view interfaces = R"SH(need ip jq
ip -j addr | jq -c '[.[] | .ifindex as $i | (.addr_info // [])[] | {
  InterfaceIndex: $i,
  AddressFamily: (if .family == "inet6" then 23 else 2 end),
  IPAddress: .local,
  PrefixLength: .prefixlen,
  AddressState: (if .dadfailed then "Duplicate" elif .tentative then "Tentative"
                 elif .deprecated then "Deprecated" else "Preferred" end)}]'
)SH";

// Routes name their device; the link list turns it into the interface index.
constexpr std::string_view routes = R"SH(need ip jq
links=$(ip -j link)
v4=$(ip -4 -j route show table all)
v6=$(ip -6 -j route show table all)
printf '{"links":%s,"v4":%s,"v6":%s}' "${links:-[]}" "${v4:-[]}" "${v6:-[]}" | jq -c '
  (.links | map({(.ifname): .ifindex}) | add // {}) as $index
  | def rows($family; $any; $host): .[] | {
      AddressFamily: $family,
      DestinationPrefix: (if .dst == "default" then $any
                          elif (.dst | contains("/")) then .dst else .dst + $host end),
      NextHop: (.gateway // (if $family == 2 then "0.0.0.0" else "::" end)),
      InterfaceIndex: $index[.dev // ""],
      RouteMetric: (.metric // 0),
      State: (if ((.flags // []) | index("linkdown")) then "Dead" else "Alive" end)};
  [(.v4 | rows(2; "0.0.0.0/0"; "/32")), (.v6 | rows(23; "::/0"; "/128"))]'
)SH";

// The resolver's per-link servers when it runs, else the system-wide nameserver lines.
constexpr std::string_view dns = R"SH(need jq
if command -v resolvectl >/dev/null 2>&1 && text=$(resolvectl dns 2>/dev/null); then
  printf '%s\n' "$text" | jq -R -s -c '[split("\n")[]
    | capture("^(Link (?<index>[0-9]+) \\([^)]*\\)|Global): *(?<servers>.*)$")?
    | (.index // "0" | tonumber) as $i
    | (.servers | split(" ") | map(select(. != ""))) as $all
    | ({AddressFamily: 2, ServerAddresses: ($all | map(select(contains(":") | not)))},
       {AddressFamily: 23, ServerAddresses: ($all | map(select(contains(":"))))})
    | {InterfaceIndex: $i} + .]'
else
  { cat /etc/resolv.conf 2>/dev/null || true; } | jq -R -s -c '
    [split("\n")[] | (capture("^[ \t]*nameserver[ \t]+(?<server>[^ \t#]+)")? | .server)] as $all
    | [{InterfaceIndex: 0, AddressFamily: 2, ServerAddresses: ($all | map(select(contains(":") | not)))},
       {InterfaceIndex: 0, AddressFamily: 23, ServerAddresses: ($all | map(select(contains(":"))))}]'
fi
)SH";

// The first variable that is set and not empty wins: https before http before all, and lower case
// before upper case within each pair. With an empty https_proxy and a filled HTTP_PROXY, the
// latter is reported. When none is left, `.[0]` of the empty list is null, which turns ProxyEnable
// to 0. The values come from the environment the script runs in, and -n lets jq work without any
// input.
constexpr std::string_view proxy = R"SH(need jq
jq -n -c '[env.https_proxy, env.HTTPS_PROXY, env.http_proxy, env.HTTP_PROXY, env.all_proxy,
           env.ALL_PROXY] | map(select(. != null and . != "")) | .[0] as $server
  | {ProxyEnable: (if $server == null then 0 else 1 end), ProxyServer: $server, AutoConfigURL: null}'
)SH";

// The -d option makes ip print the link's kind; a link without one falls back to its link type.
// `index("UP")` looks for a whole list element, so a link whose flags hold only "LOWER_UP" is not
// enabled. Comparing with null turns the position found into a plain true or false.
constexpr std::string_view network_extensions = R"SH(need ip jq
ip -j -d link | jq -c '[.[] | {ComponentID: (.linkinfo.info_kind // .link_type),
                              Enabled: ((.flags // []) | index("UP") != null)}]'
)SH";

// The web view's engine version stands where the other platform lists its web view runtime.
constexpr std::string_view environment = R"SH(need uname jq
build=$(uname -r)
machine=$(uname -m)
webkit=$(dpkg-query -W -f '${Version}' libwebkit2gtk-4.1-0 2>/dev/null || true)
{ cat /etc/os-release 2>/dev/null || true; } | jq -R -s -c --arg build "$build" \
    --arg machine "$machine" --arg webkit "$webkit" '
  ([split("\n")[] | capture("^(?<key>[A-Z_]+)=\"?(?<value>[^\"]*)\"?$")?]
   | map({(.key): .value}) | add // {}) as $os
  | {version: ($os.PRETTY_NAME // $os.NAME), build: $build, architecture: $machine,
     processorArchitecture: env.PROCESSOR_ARCHITECTURE,
     nativeArchitecture: env.PROCESSOR_ARCHITEW6432,
     webView2: (if $webkit == "" then [] else [$webkit] end)}'
)SH";

// Prints nothing when the unit does not exist.
constexpr std::string_view service = R"SH(need systemctl jq
text=$(systemctl show TalvoVPN -p LoadState,ActiveState,UnitFileState,ExecMainStatus,MainPID)
printf '%s\n' "$text" | jq -R -s -c '
  [split("\n")[] | capture("^(?<key>[A-Za-z]+)=(?<value>.*)$")?] | map({(.key): .value}) | add // {}
  | if .LoadState == "not-found" or .LoadState == null then empty else
      {State: .ActiveState, StartMode: .UnitFileState,
       ExitCode: ((.ExecMainStatus // "") | tonumber? // null),
       ProcessId: ((.MainPID // "") | tonumber? // null)} end'
)SH";

// Core dumps of the last seven days; only the product's programs are kept, with or without the
// other platform's ".exe" ending.
constexpr std::string_view os_incidents = R"SH(need journalctl jq
journalctl -q -r -o json --no-pager --since '7 days ago' -n 256 \
    MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1 2>/dev/null | jq -s -c '. as $events
  | [$events[]
     | select((.COREDUMP_EXE // "" | split("/") | last)
              | test("^(vpn-desktop|VPNHelper|TalvoVPN|vpn-service|vpn-routing-core|talvo|vpnzx)(\\.exe)?$"; "i"))
     | {id: (.COREDUMP_SIGNAL // "" | tonumber? // null),
        time: ((.__REALTIME_TIMESTAMP // "0" | tonumber) / 1000000 | floor | todate),
        app: (.COREDUMP_EXE | split("/") | last), module: null, moduleVersion: null,
        exceptionCode: .COREDUMP_SIGNAL_NAME, offset: null,
        processId: (.COREDUMP_PID // "" | tonumber? // null), reportId: null}] as $kept
  | {records: $kept[:5], scanned: ($events | length), scanLimit: 256, requestedDays: 7,
     bounded: (($events | length) >= 256 or ($kept | length) > 5)}'
)SH";

// The files mapped into the client's own process, in the order they first appear, each with
// the span from its lowest to its highest mapping.
constexpr std::string_view modules = R"SH(need jq
jq -R -s -c --argjson pid COLLECTOR_PID '
  def hex: reduce (ascii_downcase | explode[]) as $c (0; . * 16 + (if $c >= 97 then $c - 87 else $c - 48 end));
  def category: if startswith("/usr/") or startswith("/lib") then "system"
                elif startswith("/opt/") then "programFiles"
                elif (env.HOME // "") != "" and startswith(env.HOME + "/") then "user"
                else "other" end;
  [split("\n")[] | capture("^(?<start>[0-9a-f]+)-(?<end>[0-9a-f]+) \\S+ \\S+ \\S+ \\S+ +(?<path>/.*)$")?]
  | reduce .[] as $m ({order: [], spans: {}};
      if .spans[$m.path] then .spans[$m.path].end = ([.spans[$m.path].end, ($m.end | hex)] | max)
      else .order += [$m.path] | .spans[$m.path] = {start: ($m.start | hex), end: ($m.end | hex)} end)
  | . as $all
  | {scope: "collector process", processId: $pid,
     modules: [$all.order[:128][] | . as $path | $all.spans[$path] as $span
               | {name: ($path | split("/") | last), version: null, base: $span.start,
                  size: ($span.end - $span.start), locationCategory: ($path | category),
                  signatureStatus: "notCollected", signerThumbprint: null}]}' /proc/COLLECTOR_PID/maps
)SH";

// The service manager's own records about the unit (they carry a message id), newest first.
constexpr std::string_view service_events = R"SH(need journalctl jq
journalctl -q -r -o json --no-pager -u TalvoVPN --since '7 days ago' -n 128 2>/dev/null \
  | jq -s -c '[.[] | select(.MESSAGE_ID != null)
               | {id: .MESSAGE_ID,
                  time: ((.__REALTIME_TIMESTAMP // "0" | tonumber) / 1000000 | floor | todate)}][:16]'
)SH";

// Names must match a request exactly, and their spelling is mixed: "networkExtensions" but
// "os-incidents". Keep the count in the type equal to the rows: too many rows do not compile,
// while too few leave an empty pair that an empty name would match. The os-incidents script states
// its own limits in its answer, so its -n 256 must change together with scanLimit and the test in
// `bounded`, and its seven days together with requestedDays.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> scripts = {{
    {"interfaces", interfaces},
    {"routes", routes},
    {"dns", dns},
    {"proxy", proxy},
    {"networkExtensions", network_extensions},
    {"environment", environment},
    {"service", service},
    {"os-incidents", os_incidents},
    {"modules", modules},
    {"service-events", service_events},
}};

}  // namespace

// Returns a new string that starts with the `need` function, because each script calls it on its
// first line. The text for "modules" still holds the word COLLECTOR_PID in two places, jq's
// --argjson value and the /proc path; a process number has to stand in both before the script can
// run.
std::string collector_script(std::string_view source) {
    for (const auto& [name, text] : scripts) {
        if (name == source)
            return std::string(need_helper) + std::string(text);
    }
    // An unknown name gives an empty string, which cannot be mistaken for a script because those
    // begin with the helper.
    return {};
}

}  // namespace vpn::diagnostics
