/*
 * Holds the guidance text that coding agents read to drive the `talvo` command-line tool, compiled
 * into the binary so that it needs no resource file at run time. The function is a constant lookup
 * that reads no file and has no failure path. The returned view points at a literal with static
 * storage, so callers may keep it for the life of the process and share it between threads. The
 * text names commands, reply fields, error codes and exit codes that the compiler cannot check
 * against the tool, so a change to any of them there has to be carried over here by hand.
 */
#include "agent/skill_installer.h"

namespace vpn::agent {

// The skill document the agents load. Its front matter is what the agents index, so its
// description stays word for word; the rest is guidance and may be reworded freely.
std::string_view skill_document() {
    // The raw string opens directly before the first `---`, because front matter is recognised
    // only at the very start of a document; a line break after the parenthesis would put an empty
    // line ahead of it. Quotes and backslashes, as in the PowerShell example, stand as written,
    // and only `)skill"` ends the text. The view's length is found by searching for the first null
    // byte, so none may appear inside. Its size counts bytes, not letters: in UTF-8 the five
    // letters of `Талво` take ten. The final line break belongs to the document, and changing even
    // one space changes its digest.
    return R"skill(---
name: talvovpn
description: Inspect and control the local Талво VPN app on macOS or Windows, including connecting, disconnecting, domain bypass rules, and bounded connection diagnostics. Use for Талво VPN requests in Codex or Claude Code, including local Code sessions in Claude Desktop.
---

# Талво VPN

Use the standalone `talvo` command-line tool that ships with the installed Талво VPN app. It
controls the same local user's connection and settings as the app's own window, so every change
you make is visible to the user there.

## Find the executable

1. Read `command.txt` next to this file: it holds the absolute path of the tool.
2. Otherwise try `talvo capabilities --json` (`talvo.exe capabilities --json` in Windows shells).
3. Otherwise use the install location:
   - macOS: the tool inside the app bundle, in `/Applications` or `~/Applications`.
   - Windows PowerShell: the product folder under Program Files, run with the call operator,
     for example `& "C:\Program Files\TalvoVPN\talvo.exe" status --json`.
   - Git Bash: the same Windows path, quoted.
   - WSL: the Windows executable through interop; never a Linux build.

Always quote paths as shell arguments. Never use `tcli`, `sudo`, or raw helper or service
commands. If no executable can be found, ask the user to install or open the app. This skill needs
a shell on the machine that runs the app; a cloud session cannot control the VPN by loading it.

## Inspect, act, verify

Start with `talvo capabilities --json` and `talvo status --json`. Check that `schemaVersion` is 1,
then read `appRunning`, `desiredConnected` and `network.connected`.

A request to test, debug or fix the connection authorises the bounded connect, disconnect,
reconnect and recovery steps it needs; a passive status question does not. Restore any temporary
change once testing is done. Leave other devices, unrelated settings and competing VPNs alone.

Always ask for JSON output and bounded waits:

- `talvo connect --wait 30 --json`
- `talvo disconnect --wait 10 --json`
- `talvo filtering status --json`
- `talvo filtering on --wait 30 --json`
- `talvo filtering off --wait 30 --json`
- `talvo bypass list --json`
- `talvo bypass add "example.com" --json`
- `talvo bypass remove "example.com" --json`

Connect and disconnect ensure a state; they never toggle. Connect may start the app in the
background. Rule edits keep unrelated entries, and adding an existing disabled rule enables it. A
rule matches a domain pattern, not a URL path or an application. A saved rule may still be
pending: read `rulesPending` and `appliedRules` before reporting success.

## Reading replies

Every reply is one JSON object with `schemaVersion`, `ok`, `operationId`, `outcome`, `state` and
`error`. When `ok` is true, `error` is null and `state` holds the app's state after the command.
When `ok` is false, `error.code` names the problem and `error.nextAction` says what to do next:
follow that hint or pass it on to the user rather than guessing. Keep `operationId` whenever one is
returned; it is the only safe way to ask about a change later.

## After a change

Verify the state the command returns. `operation_pending`, `transport_timeout` and
`transport_uncertain` mean the operation may still be running: query
`talvo operation <operationId> --json` instead of repeating the change. Repeating the same command
with `--request-id <operationId>` returns its result while the app still keeps it. After
`operation_unknown`, inspect the state first. `state_changed` means another edit won; read the
state again before deciding what to do.

## Diagnose without changing the connection

- `talvo doctor --json` inspects and repairs nothing.
- `talvo usage --seconds 10 --json` measures traffic for a few seconds.
- `talvo egress --expect-ip ADDRESS --json` checks the public address; use only an address the
  user gives you, never one you remember.

For `login_required`, `setup_required` and `update_required`, send the user to the app. Never read
credentials, bypass administrator approval, install a helper, or disconnect a competing VPN.

## Exit codes

0 success, 1 not ready/verified or operation failed, 2 invalid arguments, 3 pending operation.
JSON goes to standard output. A finished process does not by itself mean success: read the JSON.

## Installing this skill

The app's settings window (Agents) installs and removes the skill, and so does the tool:
`talvo skill install codex --json`, `talvo skill install claude --json`,
`talvo skill status claude --json`, `talvo skill remove claude --json`. The Claude target covers the
Claude Code command line and local Code sessions in Claude Desktop. For a manual install, copy this
folder to `~/.agents/skills/talvovpn` (Codex) or `~/.claude/skills/talvovpn` (Claude Code). A skill
that was installed or edited independently is preserved: the app reports a conflict instead of
overwriting it.

Filtering commands set the persistent filtering mode and never delete bypass rules. A change
while connected reconnects briefly. "applied" means the observed mode matches the request; "saved"
means it takes effect at the next connection.
)skill";
}

}  // namespace vpn::agent
