// The tool's command table. A command is a handler plus its help; adding one
// is a handler in a file of its kind, its declaration below, and one row in
// COMMANDS (tools/lib/Commands.cpp). The table's order is the order of the
// usage text; a row without a synopsis is accepted but not listed.
//
// A row says whether the command writes. A run saves the flash only when a
// writing command ran in it (directly or in a script); a read-only run boots
// on a copy of the image and discards it, whatever the driver did at boot.
#pragma once

#include <iosfwd>
#include <span>
#include <string>
#include <vector>

#include "tools/lib/Session.h"

namespace vstool {

using ArgList = std::vector<std::string>;
using CommandHandler = Outcome (*)(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);

struct Command {
  const char* Name;
  CommandHandler Handler;
  bool Writes;
  const char* Synopsis;  // null: not listed in the usage text
  const char* Text;
};

std::span<const Command> Commands();
const Command* FindCommand(const std::string& Name);

// Variables (CmdVariables.cpp).
Outcome CmdOverview(Session& Ctx, OutMode Mode, std::ostream& Out);
Outcome CmdStatus(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdList(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdGet(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdSet(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdDelete(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdQuery(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);

// The store and the tables the tool knows (CmdStore.cpp).
Outcome CmdDump(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdFields(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdGuids(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);

// Platform events and scripts (CmdPlatform.cpp).
Outcome CmdScript(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdSmi(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdInstall(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdExitBootServices(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdReadyToLock(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdReboot(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdPowerCut(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdFailFlash(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);

// Whole images: create, repair, diff, and the formats other tools use
// (CmdImage.cpp).
Outcome CmdCreate(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdRepair(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdDiff(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdExport(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdImport(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);

// Other outside interfaces of the driver (CmdExternal.cpp).
Outcome CmdFlashWrite(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdFlashErase(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdCounters(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdUpdateStore(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdRelocate(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdRuntimeCheck(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);

// The board's rules and Secure Boot (CmdBoard.cpp over PlatformCommands.h and SecureBootCommands.h).
Outcome CmdPasswordSet(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdMailboxState(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdSetField(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);
Outcome CmdSecureBoot(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);

// Help (Session.cpp).
Outcome CmdHelp(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out);

}  // namespace vstool
