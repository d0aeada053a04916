#include "tools/lib/Commands.h"

#include "tools/lib/PlatformCommands.h"
#include "tools/lib/SecureBootCommands.h"

namespace vstool {

namespace {

const Command COMMANDS[] = {
    {"secureboot", &CmdSecureBoot, false, SECURE_BOOT_SYNOPSIS, SECURE_BOOT_HELP},
    {"list", &CmdList, false, "list [--guid GUID]", "List the variables GetNextVariableName returns: GUID, name, attributes, data size."},
    {"get", &CmdGet, false, "get NAME [--guid GUID] [--hex | --raw | --text | --utf16 | --out FILE] [--decode [--table N] [--field F,...]]",
     "Read a variable. Without --guid the variable is looked up by name (it must be unique).\n"
     "  --hex      data as one hex string      --raw    data bytes to standard output\n"
     "  --text     data as UTF-8 text          --utf16  data as UCS-2 text\n"
     "  --out F    data bytes into file F\n"
     "  --decode   setup variable data by field (Setup, CpuSetup, MeSetup, SaSetup, PchSetup);\n"
     "             --table N picks the field table (0-4 or a variable name), --field F shows only F\n"
     "The setup password fields of ZULVEMSetup print as ** (and --text, --utf16, --decode are\n"
     "refused for it) unless the global --show-secrets is given; --out and --raw keep every byte."},
    {"set", &CmdSet, true, "set NAME [--guid GUID] [--attrs ATTRS] [--append] (--hex HEX | --string TEXT | --utf16 TEXT | --file PATH | --empty)",
     "Write a variable. ATTRS: a number or names joined by ',' (nv, bs, rt, hw, aw, at, ap);\n"
     "default: the existing variable's attributes, else nv,bs,rt. Without --guid: the existing\n"
     "variable of that name, else the GUID the setup map knows for the name, else EFI global.\n"
     "  --string TEXT   UTF-8 bytes, no terminator   --utf16 TEXT   UCS-2 with its 0 character\n"
     "  --append        adds the append-write attribute (ap)\n"
     "set NAME [--guid GUID] --field FIELD VALUE writes one field of a setup variable (Setup,\n"
     "CpuSetup, MeSetup, SaSetup, PchSetup), found by name through the setup field map; the rest\n"
     "of the variable and its attributes are kept."},
    {"password", &CmdPasswordSet, true, PASSWORD_HELP_SYNOPSIS, PASSWORD_HELP_TEXT},
    {"mailbox", &CmdMailboxState, false, MAILBOX_HELP_SYNOPSIS, MAILBOX_HELP_TEXT},
    {"delete", &CmdDelete, true, "delete NAME [--guid GUID] [--attrs ATTRS]", "Delete a variable (SetVariable with no data; attributes default 0)."},
    {"query", &CmdQuery, false, "query [--attrs ATTRS]",
     "QueryVariableInfo: maximum storage, remaining storage, maximum variable size. Default: nv,bs,rt and bs,rt."},
    {"dump", &CmdDump, false, "dump [--data] [--no-nested] [--no-boot]",
     "The store's anatomy: the areas and their state bytes, every record (offset, size, flags, state,\n"
     "name, GUID), the update chains, the free space and the GUID table, and the default stores\n"
     "nested in StdDefaults/MfgDefaults. --data adds each record's data (setup password bytes as **\n"
     "unless --show-secrets), --no-boot reads the image file as it is without booting (nothing is\n"
     "repaired or saved)."},
    {"fields", &CmdFields, false, "fields [TYPE | NAME]",
     "The setup field map: without an argument the five tables, else the rows of one table\n"
     "(by the protocol's type value, of which the low byte counts: 4 or 0x104, or by variable name)."},
    {"guids", &CmdGuids, false, "guids", "The GUID short names the tool accepts and prints."},
    {"script", &CmdScript, false, "script [FILE | -]",
     "Run commands from FILE (or standard input) in this one boot, one output line each.\n"
     "Besides the commands above: smi, install, exit-boot-services, ready-to-lock, reboot,\n"
     "powercut, fail-flash. '#' starts a comment."},
    {"smi", &CmdSmi, true, "smi GUID HEX [--offset N] [--size N] [--null-buffer] [--null-size]",
     "Deliver a communication buffer holding HEX to the SMI handler GUID; prints the buffer afterwards\n"
     "(a GetVariable's setup password bytes as ** unless --show-secrets).\n"
     "  --offset N      the buffer starts N bytes past a page boundary (misaligned)\n"
     "  --size N        the size handed to the handler (default: the bytes given)\n"
     "  --null-buffer   the buffer pointer is null   --null-size   the size pointer is null"},
    {"install", &CmdInstall, true, "install GUID", "Install protocol GUID in the SMM protocol database (its notifications run)."},
    {"exit-boot-services", &CmdExitBootServices, true, "exit-boot-services",
     "Signal the exit-boot-services event group and install the SMM exit-boot-services protocol."},
    {"ready-to-lock", &CmdReadyToLock, true, "ready-to-lock", "Install the SMM ready-to-lock protocol."},
    {"reboot", &CmdReboot, true, "reboot", "Restart the platform on the same flash and boot again; prints the entry's status."},
    {"powercut", &CmdPowerCut, true, "powercut N [prefix | random-bits | partial-erase] [SEED]",
     "Cut the flash power at its Nth operation from now (the operation is left torn as the mode says);\n"
     "every later flash operation fails until the next reboot."},
    {"fail-flash", &CmdFailFlash, true, "fail-flash N", "Make the flash's Nth operation from now fail with no effect."},
    {"create", &CmdCreate, true, "create [IMAGE] [--area-size N] [--areas 1|2] [--base-offset N] [--flash-size N]",
     "Make a new image holding an empty store (default geometry: the platform's, 2 areas of 0x30000).\n"
     "An existing file is refused; --format replaces it. With --areas 1 a rebuild or defaults reset\n"
     "erases the only area, and a power cut before the variables are written back loses them: every\n"
     "run that writes to such a store warns. Use two areas."},
    {"repair", &CmdRepair, true, "repair",
     "Boot on the image and save what the driver repairs (a torn record, an interrupted rebuild or\n"
     "header write); prints what changed. Read-only commands report such repairs but never save them."},
    {"diff", &CmdDiff, false, "diff IMAGE1 IMAGE2",
     "The variables IMAGE2 adds, removes and changes (attributes, data, time) against IMAGE1, each\n"
     "image booted on its own machine; neither is changed."},
    {"export", &CmdExport, false, "export FILE [--as json|ovmf] [--template VARS.fd] [--size N]",
     "Write every variable to FILE: JSON as VM varstore tools read it (version 2, name, guid, attr,\n"
     "data, time), or an OVMF-style varstore (default for a .fd name). --template takes a VM's\n"
     "varstore file and replaces only its variables; without it a volume of --size bytes (0x40000).\n"
     "FILE - writes the JSON to standard output. Files keep every byte, setup passwords included;\n"
     "- to a terminal is refused while the export holds one (unless --show-secrets)."},
    {"import", &CmdImport, true, "import FILE [--as json|ovmf]",
     "Bring the variables of a JSON file or an OVMF-style varstore into the image, handed to the\n"
     "driver as the pre-memory phase hands variables over (a variable HOB replayed at its entry).\n"
     "Variables in force only; the ones the driver does not take are named."},
    {"flash-write", &CmdFlashWrite, true, "flash-write OFFSET HEX",
     "Change flash bytes behind the driver's back (another writer, a rogue tool): the bytes as given."},
    {"flash-erase", &CmdFlashErase, true, "flash-erase OFFSET LENGTH", "Set LENGTH flash bytes at OFFSET to 0xFF behind the driver's back."},
    {"counters", &CmdCounters, false, "counters",
     "Flash operations since the previous counters command (or the start of the run): reads,\n"
     "writes, erases, bytes programmed; in a script, what the commands between cost."},
    {"update-store", &CmdUpdateStore, true, "update-store FILE [--commit]",
     "Call the store update protocol: merge the preserved variables of the main store into the store\n"
     "image in FILE (saved back); --commit also makes it the main store."},
    {"relocate", &CmdRelocate, true, "relocate NEWMAIN [NEWBACKUP] SIZE",
     "Call the store update protocol to adopt the store at flash offset NEWMAIN (NEWBACKUP: a blank\n"
     "second area) of SIZE bytes."},
    {"runtime-check", &CmdRuntimeCheck, false, "runtime-check on|off",
     "Call DisableRuntimeAttributeCheck through its SMM configuration table: off lets variables\n"
     "without runtime access be seen after the switch to runtime."},
    {"status", &CmdStatus, false, nullptr, nullptr},
    {"help", &CmdHelp, false, "help [COMMAND]", "Help on the tool or on one command."},
};

}  // namespace

std::span<const Command> Commands() { return COMMANDS; }

const Command* FindCommand(const std::string& Name) {
  for (const Command& C : COMMANDS) {
    if (Name == C.Name) return &C;
  }
  return nullptr;
}

}  // namespace vstool
