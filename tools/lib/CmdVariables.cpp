// Commands on variables: the overview, list, get, set, delete, query.
#include <set>
#include <sstream>

#include "tools/lib/Commands.h"
#include "tools/lib/ImageFile.h"
#include "tools/lib/Secrets.h"
#include "tools/lib/SetupDecode.h"
#include "varstore/policy/StandardVars.h"
#include "varstore/services/Reclaim.h"

namespace vstool {

namespace {

bool MatchesPattern(const std::u16string& Name, const CHAR16* Pattern) {
  size_t I = 0;
  for (; Pattern[I]; ++I) {
    if (I >= Name.size()) return false;
    if (Pattern[I] == u'*') {
      const char16_t C = Name[I];
      if (!((C >= u'0' && C <= u'9') || (C >= u'A' && C <= u'F'))) return false;
    } else if (Pattern[I] != Name[I]) {
      return false;
    }
  }
  return I == Name.size();
}

// What refused a SetVariable, where the tool can tell: the GUID it chose and
// the rule of the standard variable table.
std::string ExplainSetFailure(const std::u16string& Name, const EFI_GUID& Guid, bool GuidGiven, bool Existed, uint32_t Attributes,
                              EFI_STATUS S) {
  if (S != EFI_INVALID_PARAMETER && S != EFI_WRITE_PROTECTED) return "";
  const bool Global = GuidEqual(Guid, gEfiGlobalVariableGuid);
  const bool Db = GuidEqual(Guid, gEfiImageSecurityDatabaseGuid);
  if (!Global && !Db) return "";
  std::string Chosen = GuidGiven || Existed ? "" : "no --guid and no variable of this name, so the EFI global variable GUID was used; ";
  auto Find = [&](const vs::StandardVarEntry* Table, size_t Count, bool Pattern) -> const vs::StandardVarEntry* {
    for (size_t I = 0; I < Count; ++I) {
      if (Pattern ? MatchesPattern(Name, Table[I].Name) : std::u16string(reinterpret_cast<const char16_t*>(Table[I].Name)) == Name) {
        return &Table[I];
      }
    }
    return nullptr;
  };
  const vs::StandardVarEntry* E = Global ? Find(vs::gStandardGlobalNames, vs::STANDARD_GLOBAL_NAME_COUNT, false)
                                         : Find(vs::gStandardSecurityDbNames, vs::STANDARD_SECURITY_DB_COUNT, false);
  if (!E && Global) E = Find(vs::gStandardGlobalPatterns, vs::STANDARD_GLOBAL_PATTERN_COUNT, true);
  const std::string Space = Global ? "the EFI global variable GUID" : "the image security database GUID";
  if (!E) return Chosen + "UEFI defines no variable of this name under " + Space + " (give --guid)";
  const uint32_t Plain = Attributes & ~EFI_VARIABLE_APPEND_WRITE;
  if (Plain != E->Attributes) {
    return Chosen + "UEFI fixes attributes " + FormatAttributes(E->Attributes) + " for this name under " + Space + ", not " +
           FormatAttributes(Plain);
  }
  return Chosen.empty() ? "" : Chosen.substr(0, Chosen.size() - 2);
}

}  // namespace

Outcome CmdOverview(Session& Ctx, OutMode Mode, std::ostream& Out) {
  if (Outcome O = Ctx.Open(); O.Code) return O;
  const EFI_STATUS Entry = Ctx.M->LastBootStatus();
  StoreDumpResult D = AnalyseFlash(Ctx.M->Flash().Snapshot(), Ctx.MachineAreas(), false);
  std::vector<VarInfo> Vars;
  Outcome Listed;
  uint64_t Max = 0, Remaining = 0, MaxSize = 0;
  EFI_STATUS Q = EFI_NOT_READY;
  if (!EFI_ERROR(Entry) && Ctx.M->SmmVariable()) {
    Listed = Ctx.Enumerate("list", &Vars, true);
    Q = Ctx.Svc->Query(DEFAULT_ATTRIBUTES, &Max, &Remaining, &MaxSize);
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "status").Field("image", Ctx.G.Image).Field("created", Ctx.Created).Field("flashSize", Ctx.M->Flash().Size());
    J.Field("entryStatus", StatusName(Entry));
    if (Ctx.SingleArea()) J.Field("risk", ONE_AREA_RISK);
    J.Key("areas").BeginArray();
    for (const DumpStore& S : D.Stores) {
      J.BeginObject().Field("label", S.Label).Field("offset", S.Base).Field("size", S.Size);
      J.Field("stateByte", static_cast<uint32_t>(S.StateByte)).Field("stateText", DescribeState(S.StateByte, S.HeaderValid));
      J.Field("selected", S.Selected).Field("records", static_cast<uint64_t>(S.Records.size())).Field("freeBytes", S.FreeBytes);
      J.EndObject();
    }
    J.EndArray();
    if (!EFI_ERROR(Q)) {
      J.Key("query").BeginObject().Field("maximumStorage", Max).Field("remainingStorage", Remaining).Field("maximumVariableSize", MaxSize).EndObject();
    }
    J.Key("variables").BeginArray();
    for (const VarInfo& V : Vars) {
      J.BeginObject();
      VarJson(J, V.Name, V.Guid, V.Attributes, V.Size);
      J.EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "status: entry " << StatusName(Entry) << "; " << DumpSummary(D) << "; " << Vars.size() << " variables\n";
  } else {
    Out << Ctx.G.Image << (Ctx.Created ? " (created)" : "") << ": flash " << Hex(Ctx.M->Flash().Size()) << " bytes, "
        << Ctx.M->Config().Flash.AreaCount << " area" << (Ctx.M->Config().Flash.AreaCount == 1 ? "" : "s") << " of "
        << Hex(Ctx.M->Config().Flash.AreaSize) << "\n";
    if (Ctx.SingleArea()) Out << "note: " << ONE_AREA_RISK << "\n";
    Out << "driver entry: " << StatusName(Entry) << "\n";
    for (const DumpStore& S : D.Stores) {
      Out << "  " << S.Label << " at " << Hex(S.Base) << ": " << DescribeState(S.StateByte, S.HeaderValid) << (S.Selected ? "  <- selected" : "");
      if (S.HeaderValid) {
        Out << "; " << S.Records.size() << " record" << (S.Records.size() == 1 ? "" : "s") << ", " << Hex(S.FreeBytes) << " bytes free";
      }
      Out << "\n";
    }
    if (!EFI_ERROR(Q)) {
      Out << "storage (nv,bs,rt): maximum " << Max << ", remaining " << Remaining << ", largest variable " << MaxSize << "\n";
    }
    Out << "\n" << Vars.size() << " variable" << (Vars.size() == 1 ? "" : "s") << ":\n";
    for (const VarInfo& V : Vars) {
      Out << "  " << Pad(GuidLabel(V.Guid), 36) << " " << Pad(Ucs2ToUtf8(V.Name), 24) << " " << Pad(FormatAttributes(V.Attributes), 12)
          << " " << V.Size << "\n";
    }
  }
  if (Listed.Code) return Listed;
  if (EFI_ERROR(Entry)) return FailStatus("driver entry failed: " + StatusName(Entry), Entry);
  return {};
}

Outcome CmdList(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{}, {"--guid"}, {{"-g", "--guid"}}}, &P, &E)) return Usage("list: " + E);
  if (!P.Positional.empty()) return Usage("list: unexpected argument " + P.Positional[0]);
  std::optional<EFI_GUID> Filter;
  if (const std::string* G = P.Value("--guid")) {
    Filter = ParseGuid(*G);
    if (!Filter) return Usage("list: " + *G + ": not a GUID or a known GUID name");
  }
  if (Outcome O = Ctx.NeedServices("list"); O.Code) return O;
  std::vector<VarInfo> All, Vars;
  if (Outcome O = Ctx.Enumerate("list", &All, true); O.Code) return O;
  for (const VarInfo& V : All) {
    if (!Filter || GuidEqual(*Filter, V.Guid)) Vars.push_back(V);
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "list").Key("variables").BeginArray();
    for (const VarInfo& V : Vars) {
      J.BeginObject();
      VarJson(J, V.Name, V.Guid, V.Attributes, V.Size);
      J.EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "list: " << Vars.size() << " variable" << (Vars.size() == 1 ? "" : "s");
    for (const VarInfo& V : Vars) Out << " " << GuidLabel(V.Guid) << ":" << Ucs2ToUtf8(V.Name);
    Out << "\n";
  } else {
    for (const VarInfo& V : Vars) {
      Out << Pad(GuidLabel(V.Guid), 36) << " " << Pad(Ucs2ToUtf8(V.Name), 24) << " " << Pad(FormatAttributes(V.Attributes), 12) << " "
          << V.Size << "\n";
    }
  }
  return {};
}

Outcome CmdGet(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  OptSpec Spec{{"--hex", "--raw", "--text", "--utf16", "--decode"}, {"--guid", "--out", "--table", "--field"}, {{"-g", "--guid"}}};
  if (!ParseOptions(Args, Spec, &P, &E)) return Usage("get: " + E);
  if (P.Positional.size() != 1) return Usage("get: give one variable name");
  std::optional<std::u16string> Name = std::u16string();
  std::string N8;
  if (Outcome O = TakeVariableName("get", &P, &*Name, &N8); O.Code) return O;
  int Forms = P.Has("--hex") + P.Has("--raw") + P.Has("--text") + P.Has("--utf16") + P.Has("--out") + P.Has("--decode");
  if (Forms > 1) return Usage("get: choose one of --hex, --raw, --text, --utf16, --out, --decode");
  const bool Decode = P.Has("--decode") || P.Has("--table") || P.Has("--field");
  std::optional<uint8_t> Table;
  if (const std::string* T = P.Value("--table")) {
    Table = setupdecode::ParseTableType(*T);
    if (!Table) return Usage("get: " + *T + ": not a field table (0-4 or Setup, CpuSetup, MeSetup, SaSetup, PchSetup)");
  }
  if (Outcome O = Ctx.NeedServices("get"); O.Code) return O;
  EFI_GUID Guid;
  bool Exists;
  if (Outcome O = Ctx.ResolveGuid("get", *Name, P, false, &Guid, &Exists); O.Code) return O;
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
  EFI_STATUS S = Ctx.Svc->Get(*Name, Guid, &Attributes, &Data);
  if (EFI_ERROR(S)) return FailStatus("get: " + N8 + ": " + StatusName(S), S);
  // Password bytes reach a person only on request; --out and --raw (never to
  // a terminal) are data channels and keep every byte.
  std::vector<SecretSpan> Spans;
  if (!Ctx.G.ShowSecrets) Spans = SecretSpans(*Name, Guid, Data.data(), Data.size());
  const std::vector<bool> Mask = SecretMask(Spans, Data.size());
  const std::string Shown = MaskedHex(Data.data(), Data.size(), Mask);
  // Views that cannot show a byte as hidden are refused for such a variable.
  const char* Whole = Decode ? "--decode" : P.Has("--text") ? "--text" : P.Has("--utf16") ? "--utf16" : nullptr;
  if (Whole && !Spans.empty()) return Usage(SecretRefusal("get", N8, Spans, Whole));

  if (Decode) {
    if (!Table) Table = setupdecode::TableTypeForVariable(*Name, Guid);
    if (!Table) return Usage("get: " + N8 + " (" + GuidLabel(Guid) + "): no field table for this variable; give --table");
    setupdecode::DecodedSetup Dec = setupdecode::DecodeSetupData(*Table, Data.data(), Data.size());
    std::set<std::string> Only;
    if (const std::string* F = P.Value("--field")) {
      std::stringstream SS(*F);
      std::string Item;
      while (std::getline(SS, Item, ',')) {
        if (!setupdecode::FindField(*Table, Item)) return Usage("get: " + Item + ": no such field in table " + std::to_string(*Table));
        Only.insert(Item);
      }
    }
    const char* TableName = setupdecode::VariableForType(*Table)->Name;
    if (Mode == OutMode::Json) {
      JsonWriter J;
      J.BeginObject().Field("command", "get");
      VarJson(J, *Name, Guid, Attributes, Data.size());
      J.Field("table", static_cast<uint32_t>(*Table)).Field("tableName", TableName).Field("tableSize", Dec.TableSize);
      J.Field("trailingBytes", Dec.TrailingBytes()).Field("missingFields", static_cast<uint64_t>(Dec.MissingFields()));
      J.Key("fields").BeginArray();
      for (const setupdecode::DecodedField& F : Dec.Fields) {
        if (!Only.empty() && !Only.count(F.Name)) continue;
        J.BeginObject().Field("name", F.Name).Field("offset", F.Offset).Field("size", F.Size).Field("present", F.Present);
        if (F.Present) J.Field("value", F.Value);
        J.EndObject();
      }
      J.EndArray().EndObject();
      Out << J.Text() << "\n";
    } else if (Mode == OutMode::Line) {
      Out << "get: " << N8 << " " << GuidLabel(Guid) << " table " << TableName;
      for (const setupdecode::DecodedField& F : Dec.Fields) {
        if (!Only.empty() && !Only.count(F.Name)) continue;
        Out << " " << F.Name << "=" << (F.Present ? setupdecode::FormatValue(F.Value, F.Size) : "-");
      }
      Out << "\n";
    } else {
      Out << N8 << "  " << GuidLabel(Guid) << "  " << FormatAttributes(Attributes) << "  " << Data.size() << " bytes; table "
          << static_cast<int>(*Table) << " (" << TableName << "), " << Dec.Fields.size() << " fields, " << Dec.TableSize << " bytes\n";
      if (Dec.MissingFields()) Out << "  " << Dec.MissingFields() << " fields lie beyond the data\n";
      if (Dec.TrailingBytes()) Out << "  " << Dec.TrailingBytes() << " bytes beyond the last field\n";
      Out << "offset  size  value               name\n";
      for (const setupdecode::DecodedField& F : Dec.Fields) {
        if (!Only.empty() && !Only.count(F.Name)) continue;
        Out << Pad(Hex(F.Offset, 4), 8) << Pad(std::to_string(F.Size), 6)
            << Pad(F.Present ? setupdecode::FormatValue(F.Value, F.Size) : "-", 20) << F.Name << "\n";
      }
    }
    return {};
  }

  if (const std::string* File = P.Value("--out")) {
    std::string Err;
    if (!SaveFile(*File, Data, &Err)) return Fail("get: " + N8 + ": --out " + Err);
    if (Mode == OutMode::Json) {
      JsonWriter J;
      J.BeginObject().Field("command", "get");
      VarJson(J, *Name, Guid, Attributes, Data.size());
      J.Field("file", *File).EndObject();
      Out << J.Text() << "\n";
    } else if (Mode == OutMode::Line) {
      Out << "get: " << N8 << " " << GuidLabel(Guid) << " " << FormatAttributes(Attributes) << " " << Data.size() << " -> " << *File << "\n";
    }
    return {};
  }
  if (P.Has("--raw") && Mode == OutMode::Human) {
    if (Ctx.G.OutIsTerminal) return Usage("get: " + N8 + ": --raw writes data bytes, not to a terminal; redirect it or use --out FILE");
    Ctx.RawOutput = true;
    Out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
    return {};
  }
  std::string Text;
  if (P.Has("--text")) Text.assign(Data.begin(), Data.end());
  if (P.Has("--utf16")) {
    std::u16string U;
    for (size_t I = 0; I + 1 < Data.size(); I += 2) {
      char16_t C = static_cast<char16_t>(Data[I] | (Data[I + 1] << 8));
      if (C == 0) break;
      U += C;
    }
    Text = Ucs2ToUtf8(U);
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "get");
    VarJson(J, *Name, Guid, Attributes, Data.size());
    J.Field("data", Shown);
    if (P.Has("--text") || P.Has("--utf16")) J.Field("text", Text);
    if (!Spans.empty()) {
      J.Key("redacted").BeginArray();
      for (const SecretSpan& Sp : Spans) {
        J.BeginObject().Field("field", Sp.Field).Field("offset", Sp.Offset).Field("size", Sp.Size).Field("set", Sp.Set).EndObject();
      }
      J.EndArray();
    }
    J.EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "get: " << N8 << " " << GuidLabel(Guid) << " " << FormatAttributes(Attributes) << " " << Data.size() << " "
        << ((P.Has("--text") || P.Has("--utf16")) ? JsonQuote(Text) : Shown);
    if (!Spans.empty()) Out << "; " << SecretSummary(Spans);
    Out << "\n";
  } else if (P.Has("--hex")) {
    Out << Shown << "\n";
    if (!Spans.empty()) Ctx.Notes.push_back("note: get: " + N8 + ": " + SecretSummary(Spans));
  } else if (P.Has("--text") || P.Has("--utf16")) {
    Out << Text << "\n";
  } else {
    const KnownGuid* K = FindKnownGuid(Guid);
    Out << N8 << "  " << FormatGuid(Guid) << (K ? std::string("  ") + K->Short : "") << "\n";
    Out << "attributes " << Hex(Attributes) << " " << FormatAttributes(Attributes) << "\n";
    Out << "size " << Data.size() << "\n";
    if (!Spans.empty()) Out << SecretSummary(Spans) << "\n";
    for (const std::string& L : HexDumpLines(Data.data(), Data.size(), Spans.empty() ? nullptr : &Mask)) Out << L << "\n";
  }
  return {};
}

Outcome CmdSet(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  OptSpec Spec{{"--append", "--empty"}, {"--guid", "--attrs", "--hex", "--string", "--utf16", "--file", "--field"}, {{"-g", "--guid"}, {"-a", "--attrs"}}};
  if (!ParseOptions(Args, Spec, &P, &E)) return Usage("set: " + E);
  if (P.Has("--field")) return CmdSetField(Ctx, Args, Mode, Out);
  if (P.Positional.size() != 1) return Usage("set: give one variable name and its data (--hex, --string, --utf16, --file or --empty)");
  std::optional<std::u16string> Name = std::u16string();
  std::string N8;
  if (Outcome O = TakeVariableName("set", &P, &*Name, &N8); O.Code) return O;
  int Sources = P.Has("--hex") + P.Has("--string") + P.Has("--utf16") + P.Has("--file") + P.Has("--empty");
  if (Sources != 1) return Usage("set: " + N8 + ": give the data once: --hex, --string, --utf16, --file or --empty");
  std::vector<uint8_t> Data;
  if (const std::string* H = P.Value("--hex")) {
    std::optional<std::vector<uint8_t>> B = ParseHex(*H);
    if (!B) return Usage("set: " + N8 + ": --hex: " + HexProblem(*H));
    Data = *B;
  } else if (const std::string* S = P.Value("--string")) {
    Data.assign(S->begin(), S->end());
  } else if (const std::string* U = P.Value("--utf16")) {
    std::optional<std::u16string> W = Utf8ToUcs2(*U);
    if (!W) return Usage("set: " + N8 + ": --utf16: text beyond UCS-2");
    for (char16_t C : *W) {
      Data.push_back(static_cast<uint8_t>(C & 0xFF));
      Data.push_back(static_cast<uint8_t>(C >> 8));
    }
    Data.push_back(0);
    Data.push_back(0);
  }
  std::optional<uint32_t> Attrs;
  if (const std::string* A = P.Value("--attrs")) {
    Attrs = ParseAttributes(*A);
    if (!Attrs) return Usage("set: " + N8 + ": " + *A + ": not attributes (nv, bs, rt, hw, aw, at, ap or a number)");
  }
  if (Outcome O = Ctx.NeedServices("set"); O.Code) return O;
  EFI_GUID Guid;
  bool Exists;
  if (Outcome O = Ctx.ResolveGuid("set", *Name, P, true, &Guid, &Exists); O.Code) return O;
  if (!Attrs) {
    Attrs = DEFAULT_ATTRIBUTES;
    uint32_t Old = 0;
    std::vector<uint8_t> D;
    if (Exists && !EFI_ERROR(Ctx.Svc->Get(*Name, Guid, &Old, &D))) Attrs = Old;
  }
  if (P.Has("--append")) *Attrs |= EFI_VARIABLE_APPEND_WRITE;
  if (const std::string* F = P.Value("--file")) {
    // No more than the largest variable the store takes, plus one byte to tell.
    uint64_t MaxStorage = 0, Remaining = 0, MaxSize = 0;
    EFI_STATUS Q = Ctx.Svc->Query(*Attrs & ~EFI_VARIABLE_APPEND_WRITE, &MaxStorage, &Remaining, &MaxSize);
    if (EFI_ERROR(Q)) MaxSize = MAX_IMAGE_BYTES;
    bool TooLarge = false;
    std::string Error;
    if (!ReadBounded(*F, MaxSize, &Data, &TooLarge, &Error)) {
      if (TooLarge) {
        return Fail("set: " + N8 + ": --file " + *F + ": more than " + std::to_string(MaxSize) +
                    " bytes, the maximum variable size of this store for " + FormatAttributes(*Attrs) + " (see varstore query)");
      }
      return Fail("set: " + N8 + ": --file " + Error);
    }
  }
  size_t OldSize = 0;
  if (P.Has("--append") && Exists) {
    uint32_t A = 0;
    std::vector<uint8_t> D;
    if (!EFI_ERROR(Ctx.Svc->Get(*Name, Guid, &A, &D))) OldSize = D.size();
  }
  // What the write cost: the driver reports a rebuild and the variables a
  // rebuild had to drop as status codes.
  const emu::StatusCodeRecorder& Codes = Ctx.M->Plat().StatusCodes();
  const size_t CodesBefore = Codes.Size();
  EFI_STATUS S = Ctx.Svc->Set(*Name, Guid, *Attrs, Data);
  if (S == EFI_OUT_OF_RESOURCES) {
    std::vector<CHAR16> N = ToChar16z(*Name);
    UINTN Full = vs::FullRecordSize(N.data(), *Attrs, Data.size(), OldSize);
    if (Full == 0 || Full > vs::NVAR_MAX_SIZE) {
      return FailStatus("set: " + N8 + ": " + StatusName(S) + ": its record would take " + (Full ? std::to_string(Full) : "too many") +
                            " bytes, more than the " + std::to_string(vs::NVAR_MAX_SIZE) +
                            " a record can hold; a store holding it could never be rebuilt",
                        S);
    }
    return FailStatus("set: " + N8 + ": " + StatusName(S) + ": no room in the store, even after rebuilding it", S);
  }
  if (EFI_ERROR(S)) {
    std::string Why = ExplainSetFailure(*Name, Guid, P.Value("--guid") != nullptr, Exists, *Attrs, S);
    return FailStatus("set: " + N8 + ": " + StatusName(S) + (Why.empty() ? "" : ": " + Why), S);
  }
  bool Rebuilt = false;
  uint64_t Dropped = 0;
  for (size_t I = CodesBefore; I < Codes.Size(); ++I) {
    const emu::StatusCodeRecord& R = Codes.Records()[I];
    if (R.Type == smmenv::STATUS_PROGRESS && R.Value == smmenv::STATUS_FLASH_UPDATE) Rebuilt = true;
    if (R.Type == smmenv::STATUS_ERROR_MAJOR && R.Value == smmenv::STATUS_RECLAIM_DROPPED) Dropped += R.Instance;
  }
  Rebuilt = Rebuilt || Dropped != 0;
  const bool Volatile = (*Attrs & EFI_VARIABLE_NON_VOLATILE) == 0;
  if (Volatile && !Ctx.InScript) {
    Ctx.Notes.push_back("note: set: " + N8 + " is volatile (no nv attribute): it is gone when this run ends; "
                        "a script keeps it for the commands after it");
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "set");
    VarJson(J, *Name, Guid, *Attrs, Data.size());
    J.Field("status", StatusName(S)).Field("rebuilt", Rebuilt).Field("dropped", Dropped).Field("volatile", Volatile);
    if (Volatile && !Ctx.InScript) J.Field("note", "volatile: gone when this run ends");
    J.EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "set: " << N8 << " " << GuidLabel(Guid) << " " << FormatAttributes(*Attrs) << " " << Data.size() << ": " << StatusName(S);
    if (Rebuilt) Out << " rebuilt";
    if (Dropped) Out << " dropped " << Dropped;
    Out << "\n";
  } else {
    Out << "set " << N8 << " (" << GuidLabel(Guid) << "): " << Data.size() << " bytes, " << FormatAttributes(*Attrs);
    if (Dropped) {
      Out << "; the store was full: rebuilding it dropped " << Dropped << " variable" << (Dropped == 1 ? "" : "s")
          << " that are not essential";
    } else if (Rebuilt) {
      Out << "; the store was rebuilt to make room";
    }
    Out << (Volatile && !Ctx.InScript ? "; volatile, gone when this run ends" : "") << "\n";
  }
  return {};
}

Outcome CmdDelete(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{}, {"--guid", "--attrs"}, {{"-g", "--guid"}, {"-a", "--attrs"}}}, &P, &E)) return Usage("delete: " + E);
  if (P.Positional.size() != 1) return Usage("delete: give one variable name");
  std::optional<std::u16string> Name = std::u16string();
  std::string N8;
  if (Outcome O = TakeVariableName("delete", &P, &*Name, &N8); O.Code) return O;
  uint32_t Attrs = 0;
  if (const std::string* A = P.Value("--attrs")) {
    std::optional<uint32_t> V = ParseAttributes(*A);
    if (!V) return Usage("delete: " + N8 + ": " + *A + ": not attributes");
    Attrs = *V;
  }
  if (Outcome O = Ctx.NeedServices("delete"); O.Code) return O;
  EFI_GUID Guid;
  bool Exists;
  if (Outcome O = Ctx.ResolveGuid("delete", *Name, P, false, &Guid, &Exists); O.Code) return O;
  EFI_STATUS S = Ctx.Svc->Set(*Name, Guid, Attrs, {});
  if (EFI_ERROR(S)) return FailStatus("delete: " + N8 + ": " + StatusName(S), S);
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "delete").Field("name", N8).Field("guid", FormatGuid(Guid)).Field("guidName", GuidLabel(Guid));
    J.Field("status", StatusName(S)).EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "delete: " << N8 << " " << GuidLabel(Guid) << ": " << StatusName(S) << "\n";
  } else {
    Out << "deleted " << N8 << " (" << GuidLabel(Guid) << ")\n";
  }
  return {};
}

Outcome CmdQuery(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) {
  Parsed P;
  std::string E;
  if (!ParseOptions(Args, {{}, {"--attrs"}, {{"-a", "--attrs"}}}, &P, &E)) return Usage("query: " + E);
  if (!P.Positional.empty()) return Usage("query: unexpected argument " + P.Positional[0]);
  std::vector<uint32_t> Sets;
  if (const std::string* A = P.Value("--attrs")) {
    std::optional<uint32_t> V = ParseAttributes(*A);
    if (!V) return Usage("query: " + *A + ": not attributes");
    Sets.push_back(*V);
  } else {
    Sets = {DEFAULT_ATTRIBUTES, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS};
  }
  if (Outcome O = Ctx.NeedServices("query"); O.Code) return O;
  struct Row {
    uint32_t Attrs;
    uint64_t Max, Remaining, MaxSize;
  };
  std::vector<Row> Rows;
  for (uint32_t A : Sets) {
    Row R{A, 0, 0, 0};
    EFI_STATUS S = Ctx.Svc->Query(A, &R.Max, &R.Remaining, &R.MaxSize);
    if (EFI_ERROR(S)) return FailStatus("query: " + FormatAttributes(A) + ": " + StatusName(S), S);
    Rows.push_back(R);
  }
  if (Mode == OutMode::Json) {
    JsonWriter J;
    J.BeginObject().Field("command", "query").Key("results").BeginArray();
    for (const Row& R : Rows) {
      J.BeginObject().Field("attributes", R.Attrs).Field("attributeNames", FormatAttributes(R.Attrs));
      J.Field("maximumStorage", R.Max).Field("remainingStorage", R.Remaining).Field("maximumVariableSize", R.MaxSize).EndObject();
    }
    J.EndArray().EndObject();
    Out << J.Text() << "\n";
  } else if (Mode == OutMode::Line) {
    Out << "query:";
    for (const Row& R : Rows) {
      Out << " " << FormatAttributes(R.Attrs) << " max " << R.Max << " remaining " << R.Remaining << " largest " << R.MaxSize << ";";
    }
    Out << "\n";
  } else {
    for (const Row& R : Rows) {
      Out << Pad(FormatAttributes(R.Attrs), 12) << " maximum storage " << R.Max << ", remaining " << R.Remaining
          << ", largest variable " << R.MaxSize << "\n";
    }
  }
  return {};
}

Outcome CmdStatus(Session& Ctx, const ArgList& Args, OutMode Mode, std::ostream& Out) { return CmdOverview(Ctx, Mode, Out); }

}  // namespace vstool
