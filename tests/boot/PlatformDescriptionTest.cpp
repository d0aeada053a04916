// The JSON reader and platform description files.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "emu/Json.h"
#include "emu/PlatformDescription.h"

namespace {

using emu::json::Type;
using emu::json::Value;

// The check inside is non-fatal, so a refused text marks the test as failed but still returns V as
// Parse left it. Callers that go on to index or dereference the result guard that with their own
// ASSERT lines.
Value MustParse(std::string_view Text) {
  Value V;
  std::string E;
  EXPECT_TRUE(emu::json::Parse(Text, &V, &E)) << Text << ": " << E;
  return V;
}

// Mirror image of MustParse: the text has to be refused, and the message is handed back for the
// caller to compare. If the text is accepted, the failure is recorded here and the caller still
// gets whatever E holds.
std::string ParseError(std::string_view Text) {
  std::string E;
  Value V;
  EXPECT_FALSE(emu::json::Parse(Text, &V, &E)) << "accepted: " << Text;
  return E;
}

TEST(PlatformDescriptionJson, ValuesOfEveryKind) {
  // The leading space and the trailing CR LF are part of the test: whitespace around the top-level
  // value has to be accepted.
  const Value V = MustParse(" {\"a\": [1, -2, 3.5e2, true, false, null, \"x\"], \"b\": {}, \"c\": []}\r\n");
  ASSERT_TRUE(V.Is(Type::Object));
  // Fatal on purpose, because the next check indexes the members and would read out of bounds on a
  // shorter list.
  ASSERT_EQ(V.Members().size(), 3u);
  EXPECT_EQ(V.Members()[0].first, "a") << "document order is kept";
  // V is a named local so that what Find points to stays alive for as long as A is used. Calling
  // this on a temporary would leave A dangling.
  const auto& A = V.Find("a")->Items();
  ASSERT_EQ(A.size(), 7u);
  uint64_t U = 0;
  int64_t S = 0;
  EXPECT_TRUE(A[0].GetUint64(&U));
  EXPECT_EQ(U, 1u);
  EXPECT_FALSE(A[1].GetUint64(&U)) << "negative";
  EXPECT_TRUE(A[1].GetInt64(&S));
  EXPECT_EQ(S, -2);
  // 3.5e2 has the whole value 350, yet it does not count as an integer: the spelling of the
  // literal decides, not its value. AsDouble still reads it.
  EXPECT_FALSE(A[2].IsInteger());
  EXPECT_DOUBLE_EQ(A[2].AsDouble(), 350.0);
  EXPECT_TRUE(A[3].AsBool());
  EXPECT_FALSE(A[4].AsBool());
  EXPECT_TRUE(A[5].Is(Type::Null));
  EXPECT_EQ(A[6].Text(), "x");
  EXPECT_TRUE(V.Find("b")->Is(Type::Object));
  // An absent key yields a null pointer rather than a Null value, so a caller has to test the
  // result unless the key is known to exist.
  EXPECT_EQ(V.Find("zz"), nullptr);
  EXPECT_TRUE(MustParse("42").Is(Type::Number)) << "any value may stand at the top";
}

// Each limit is tried on both sides: 2^64-1 and 2^64 for unsigned, -2^63 and 2^63 for signed.
// These need exact digits. A double has 53 bits of precision, so a conversion through it would
// round 2^64-1 up to 2^64 and blur the boundary.
TEST(PlatformDescriptionJson, IntegerLimits) {
  uint64_t U = 0;
  int64_t S = 0;
  EXPECT_TRUE(MustParse("18446744073709551615").GetUint64(&U));
  EXPECT_EQ(U, ~0ULL);
  // MustParse still expects success here: a number too large for 64 bits is valid JSON, and only
  // the conversion to an integer reports failure.
  EXPECT_FALSE(MustParse("18446744073709551616").GetUint64(&U));
  EXPECT_TRUE(MustParse("-9223372036854775808").GetInt64(&S));
  EXPECT_EQ(S, INT64_MIN);
  // This is 2^63, one above INT64_MAX. The same digits after a minus sign fit, because the signed
  // range reaches one further down than up.
  EXPECT_FALSE(MustParse("9223372036854775808").GetInt64(&S));
  EXPECT_FALSE(MustParse("1e3").GetUint64(&U)) << "an exponent is not an integer literal";
  EXPECT_TRUE(MustParse("-0").GetInt64(&S));
}

TEST(PlatformDescriptionJson, StringEscapesAndUnicode) {
  // The raw string literal passes the backslashes through untouched, so it is the JSON reader and
  // not the C++ compiler that decodes them. The expected side is an ordinary literal, decoded by
  // the compiler.
  EXPECT_EQ(MustParse(R"("\"\\\/\b\f\n\r\t")").Text(), "\"\\/\b\f\n\r\t");
  // U+00E9 takes two bytes in UTF-8: its upper bits 00011 go into 0xC3 and its lower six bits
  // 101001 into 0xA9. U+4E2D takes three. The digits also cover both upper and lower case
  // hexadecimal.
  EXPECT_EQ(MustParse(R"("\u00e9\u4E2D")").Text(), "\xC3\xA9\xE4\xB8\xAD");
  // The two halves combine as 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which is one four-byte
  // UTF-8 sequence. Encoding each half separately would give two invalid three-byte sequences
  // instead.
  EXPECT_EQ(MustParse(R"("\ud83d\ude00")").Text(), "\xF0\x9F\x98\x80") << "surrogate pair";
  EXPECT_EQ(MustParse("\"\xC3\xA9\"").Text(), "\xC3\xA9") << "raw UTF-8 is kept";
  std::u16string W;
  // Seven bytes become four UTF-16 units: one for the letter, one for U+00E9 and a surrogate pair
  // for U+1F600.
  ASSERT_TRUE(emu::json::Utf8ToUtf16("a\xC3\xA9\xF0\x9F\x98\x80", &W));
  EXPECT_EQ(W, u"a\u00e9\U0001F600");
  // 0xC3 announces a second byte that never comes, so the conversion has to report failure instead
  // of producing a partial character.
  EXPECT_FALSE(emu::json::Utf8ToUtf16("\xC3", &W));
}

TEST(PlatformDescriptionJson, MalformedTextIsRefusedWithItsPosition) {
  struct Case {
    // A plain C string, so the conversion to string_view stops at the first NUL. A case that needs
    // a NUL byte in the text cannot be written in this table.
    const char* Text;
    const char* Error;  // expected start of the message
  };
  // Lines and columns count from 1, and the position is where the reader noticed the problem. In
  // {"a": 1,} that is column 9, the closing brace, not the comma at column 8. Text that ends too
  // early is reported one past its last character, so "[1" gives column 3. Surrogate errors point
  // just behind the escape that was read last: column 8 after one escape, column 14 after two.
  const Case Cases[] = {
      {"", "line 1, column 1: no value"},
      {"   \n  ", "line 2, column 3: no value"},
      {"{\"a\": 1,}", "line 1, column 9: a trailing comma"},
      {"[1, 2,]", "line 1, column 7: a trailing comma"},
      {"{\"a\": 1 \"b\": 2}", "line 1, column 9: expected ',' or '}'"},
      {"{\"a\" 1}", "line 1, column 6: expected ':'"},
      {"{a: 1}", "line 1, column 2: expected a string key"},
      {"{\"a\": 1, \"a\": 2}", "line 1, column 10: duplicate key \"a\""},
      {"[1 2]", "line 1, column 4: expected ',' or ']'"},
      {"[1", "line 1, column 3: unterminated array"},
      {"{\"a\": 1", "line 1, column 8: unterminated object"},
      {"\"abc", "line 1, column 5: unterminated string"},
      {"\"a\nb\"", "line 1, column 3: a control character"},
      {"\"\\x\"", "line 1, column 3: unknown escape"},
      {"\"\\u12\"", "line 1, column 4: \\u needs four"},
      {"\"\\ud800\"", "line 1, column 8: a high surrogate must be followed"},
      {"\"\\ud800\\u0041\"", "line 1, column 14: a high surrogate must be followed"},
      {"\"\\udc00\"", "line 1, column 8: a low surrogate"},
      {"\"\xC3\"", "line 1, column 2: invalid UTF-8"},
      {"\"\xC0\xAF\"", "line 1, column 2: invalid UTF-8"},       // overlong
      {"\"\xED\xA0\x80\"", "line 1, column 2: invalid UTF-8"},   // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "line 1, column 2: invalid UTF-8"},  // beyond U+10FFFF
      {"01", "line 1, column 2: a number may not have leading zeros"},
      {"-", "line 1, column 2: a digit must follow '-'"},
      {"+1", "line 1, column 1: unexpected '+'"},
      {"1.", "line 1, column 3: a digit must follow the decimal point"},
      {".5", "line 1, column 1: unexpected '.'"},
      {"1e", "line 1, column 3: a digit must follow the exponent"},
      {"NaN", "line 1, column 1: unexpected 'N'"},
      {"tru", "line 1, column 1: unexpected character"},
      {"nul", "line 1, column 1: unexpected character"},
      {"{} {}", "line 1, column 4: unexpected text after the value"},
      {"1 // note", "line 1, column 3: unexpected text after the value"},
      {"['a']", "line 1, column 2: unexpected '''"},
      {"\xEF\xBB\xBF{}", "line 1, column 1: a byte order mark"},
      {"{\n  \"a\": [\n    1,\n    @\n  ]\n}", "line 4, column 5: unexpected '@'"},
      {"[\x01]", "line 1, column 2: unexpected byte 0x01"},
  };
  for (const Case& C : Cases) {
    const std::string E = ParseError(C.Text);
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
    // The line and column are therefore checked exactly, while the rest of the message may carry
    // more detail.
    EXPECT_EQ(E.rfind(C.Error, 0), 0u) << "text: " << C.Text << "\nerror: " << E;
  }
}

TEST(PlatformDescriptionJson, NestingIsBounded) {
  // Exactly kMaxDepth nested arrays, the deepest text that must still be accepted. Together with
  // the next text, one level deeper, this pins the limit from both sides.
  const std::string Ok = std::string(emu::json::kMaxDepth, '[') + std::string(emu::json::kMaxDepth, ']');
  // The returned value is not needed; the check inside MustParse is the test.
  MustParse(Ok);
  // The brackets are balanced, so depth is the only thing wrong with this text. The 100000 open
  // brackets further down are never closed, so there the depth error has to be raised before the
  // end of the text is reached.
  const std::string Deep = std::string(emu::json::kMaxDepth + 1, '[') + std::string(emu::json::kMaxDepth + 1, ']');
  EXPECT_NE(ParseError(Deep).find("nesting deeper than"), std::string::npos);
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_NE(ParseError(std::string(100000, '[')).find("nesting deeper than"), std::string::npos);
}

// ---- Descriptions ----

emu::MachineConfig Describe(std::string_view Text) {
  emu::MachineConfig C;
  std::string E;
  // Non-fatal as in MustParse: a refused description shows its message, and the caller goes on
  // with C as the parser left it.
  EXPECT_TRUE(emu::ParsePlatformDescription(Text, &C, &E)) << E;
  return C;
}

// Counterpart of ParseError one layer up. It collects errors about the meaning of keys as well as
// plain JSON errors, since both come back through the same string.
std::string DescribeError(std::string_view Text) {
  emu::MachineConfig C;
  std::string E;
  EXPECT_FALSE(emu::ParsePlatformDescription(Text, &C, &E)) << "accepted: " << Text;
  return E;
}

TEST(PlatformDescriptionKeys, EmptyObjectGivesTheDefaultMachine) {
  const emu::MachineConfig C = Describe("{}");
  // A default-constructed configuration to compare with, so that the SMRAM size check follows the
  // struct's own default instead of repeating a number.
  const emu::MachineConfig D;
  EXPECT_EQ(C.Flash.AreaSize, 0x30000u);
  EXPECT_EQ(C.Flash.AreaCount, 2u);
  EXPECT_EQ(C.Flash.BaseOffset, 0u);
  // With no "size" key the device is just large enough for its areas: two of 0x30000 bytes at base
  // offset 0 give 0x60000.
  EXPECT_EQ(C.Flash.DeviceSize(), 0x60000u);
  EXPECT_EQ(C.FirstArea, emu::AreaContent::InForce);
  EXPECT_EQ(C.SecondArea, emu::AreaContent::Blank);
  EXPECT_TRUE(C.FlashVariables.empty());
  EXPECT_FALSE(C.FlashWindow.has_value());
  EXPECT_TRUE(C.HobList);
  EXPECT_TRUE(C.FlashAreaHob);
  EXPECT_EQ(C.StoreSetFlags, 0u);
  // The three settings share one check, as any of them being set makes the whole expression true.
  EXPECT_FALSE(C.HobMainAreaOffset || C.HobBackupAreaOffset || C.HobAreaSize);
  EXPECT_TRUE(C.PreMemoryList.empty());
  EXPECT_FALSE(C.VarHob.has_value());
  EXPECT_EQ(C.Platform.SmramSize, D.Platform.SmramSize);
  EXPECT_EQ(C.Platform.SmramDescriptorCount, 1u);
  EXPECT_TRUE(C.Platform.InSmm && C.Platform.InstallSmmBase && C.Platform.InstallSmmAccess);
  EXPECT_TRUE(C.Platform.InstallStatusCode && C.Platform.InstallDxeServices);
  EXPECT_TRUE(C.SmmRuntimeServices);
  EXPECT_TRUE(C.CommBufferCheck);
  EXPECT_TRUE(C.FlashProtocol);
  EXPECT_EQ(C.FlashProtocolBehaviour, emu::FlashProtocolMode::Normal);
  const emu::BootSideConfig& B = C.BootSide;
  EXPECT_EQ(B.Mailbox, emu::MailboxMode::Normal);
  EXPECT_EQ(B.MailboxSize, 0u);
  EXPECT_EQ(B.MailboxStatus, EFI_DEVICE_ERROR);
  EXPECT_FALSE(B.NoCallback);
  EXPECT_EQ(B.CallbackStatus, EFI_SUCCESS);
  EXPECT_EQ(B.VolatileSize, 0x10000u);
  EXPECT_EQ(B.MainSize, 0u);
  EXPECT_FALSE(B.MergeRequested || B.StopMirroring);
  EXPECT_TRUE(B.MainChanges.empty() && B.VolatileVariables.empty());
}

TEST(PlatformDescriptionKeys, EveryKeyReachesTheConfiguration) {
  // Values that differ from the defaults checked in EmptyObjectGivesTheDefaultMachine are what
  // show that a key was read. The sizes also have to fit together: base 0x10000 plus two areas of
  // 0x20000 ends at 0x50000, inside the 0x100000 flash. Integers appear in several spellings on
  // purpose: as JSON numbers, as decimal strings and as 0x strings.
  const emu::MachineConfig C = Describe(R"({
    "flash": {"size": "0x100000", "area_size": 131072, "areas": 2, "base_offset": "0x10000",
              "first_area": "retired", "second_area": "in-force",
              "variables": [{"name": "Lang", "guid": "{8BE4DF61-93CA-11D2-AA0D-00E098032B8C}", "attributes": "3",
                             "data": "65 6e 67"}],
              "window": {"offset": "0x8000", "length": "0xF8000"}},
    "flash_area_hob": {"present": true, "store_set_flags": "0x5", "main_area_offset": null,
                       "backup_area_offset": "0x30000", "area_size": 4096},
    "hob_list": true,
    "pre_memory_list": [{"name": "Pei", "guid": "01368881-C4AD-4B1D-B631-D57A8EC8DB6B", "extra": "aa", "entry_length": 3}],
    "variable_hob": {"format": "plain", "store_size": 100,
                     "variables": [{"name": "V", "guid": "01368881-C4AD-4B1D-B631-D57A8EC8DB6B", "state": "0x3C",
                                    "start_id": 1, "data": "01"}]},
    "smram_size": "0x1000000", "smram_ranges": 3, "in_smm": false, "smm_base": false, "smm_access": false,
    "status_code": false, "dxe_services": false, "smm_runtime_services": false, "comm_buffer_check": false,
    "flash_protocol": "null-interface",
    "boot_side": {"mailbox": "too-short", "mailbox_size": 20, "mailbox_status": "EFI_NOT_READY", "callback": false,
                  "callback_status": "0x8000000000000007", "volatile_size": "0x8000", "main_size": "0x20000",
                  "merge_requested": true, "main_changes": [{"name": "M", "guid": "01368881-C4AD-4B1D-B631-D57A8EC8DB6B"}],
                  "volatile_variables": [{"name": "T", "guid": "01368881-C4AD-4B1D-B631-D57A8EC8DB6B", "data": ""}],
                  "stop_mirroring": true}
  })");
  EXPECT_EQ(C.Flash.FlashSize, 0x100000u);
  // Written as 131072 in the text, which is 0x20000.
  EXPECT_EQ(C.Flash.AreaSize, 0x20000u);
  EXPECT_EQ(C.Flash.BaseOffset, 0x10000u);
  EXPECT_EQ(C.FirstArea, emu::AreaContent::Retired);
  EXPECT_EQ(C.SecondArea, emu::AreaContent::InForce);
  ASSERT_EQ(C.FlashVariables.size(), 1u);
  EXPECT_EQ(C.FlashVariables[0].Name, u"Lang");
  EXPECT_EQ(C.FlashVariables[0].Guid.Data1, 0x8BE4DF61u);
  // The last two digits of the GUID text land in the last byte of Data4. The text is wrapped in
  // braces here, while other GUIDs in this description are bare, so both forms are covered.
  EXPECT_EQ(C.FlashVariables[0].Guid.Data4[7], 0x8C);
  EXPECT_EQ(C.FlashVariables[0].Attributes, 3u);
  // The extra parentheses are required: the preprocessor does not treat braces as grouping, so the
  // commas in the list would otherwise split the macro's arguments.
  EXPECT_EQ(C.FlashVariables[0].Data, (std::vector<uint8_t>{'e', 'n', 'g'}));
  // Fatal, because the next two lines dereference the optional.
  ASSERT_TRUE(C.FlashWindow.has_value());
  EXPECT_EQ(C.FlashWindow->first, 0x8000u);
  // Offset 0x8000 plus length 0xF8000 is 0x100000, so the window ends exactly at the end of the
  // flash.
  EXPECT_EQ(C.FlashWindow->second, 0xF8000u);
  EXPECT_EQ(C.StoreSetFlags, 5u);
  // JSON null is a meaningful value for this key and is read as kZeroAddress. The neighbouring
  // keys hold ordinary numbers, which are taken as written.
  EXPECT_EQ(C.HobMainAreaOffset, emu::MachineConfig::kZeroAddress);
  EXPECT_EQ(C.HobBackupAreaOffset, 0x30000u);
  EXPECT_EQ(C.HobAreaSize, 4096u);
  ASSERT_EQ(C.PreMemoryList.size(), 1u);
  EXPECT_EQ(C.PreMemoryList[0].Name, u"Pei");
  EXPECT_EQ(C.PreMemoryList[0].Extra, std::vector<uint8_t>{0xAA});
  EXPECT_EQ(C.PreMemoryList[0].EntryLength, 3);
  ASSERT_TRUE(C.VarHob.has_value());
  EXPECT_EQ(C.VarHob->Format, emu::VariableHobFormat::Plain);
  EXPECT_EQ(C.VarHob->StoreSize, 100u);
  ASSERT_EQ(C.VarHob->Variables.size(), 1u);
  EXPECT_EQ(C.VarHob->Variables[0].State, 0x3C);
  EXPECT_EQ(C.VarHob->Variables[0].StartId, 1);
  EXPECT_EQ(C.Platform.SmramSize, 0x1000000u);
  EXPECT_EQ(C.Platform.SmramDescriptorCount, 3u);
  EXPECT_FALSE(C.Platform.InSmm || C.Platform.InstallSmmBase || C.Platform.InstallSmmAccess);
  EXPECT_FALSE(C.Platform.InstallStatusCode || C.Platform.InstallDxeServices);
  EXPECT_FALSE(C.SmmRuntimeServices || C.CommBufferCheck);
  // One key sets two fields. With "null-interface" the protocol still counts as present and only
  // its behaviour changes; "absent", tried at the end of this test, is what clears FlashProtocol.
  EXPECT_TRUE(C.FlashProtocol);
  EXPECT_EQ(C.FlashProtocolBehaviour, emu::FlashProtocolMode::NullInterface);
  const emu::BootSideConfig& B = C.BootSide;
  EXPECT_EQ(B.Mailbox, emu::MailboxMode::TooShort);
  EXPECT_EQ(B.MailboxSize, 20u);
  EXPECT_EQ(B.MailboxStatus, EFI_NOT_READY);
  // The sense is inverted between text and configuration: "callback": false becomes NoCallback
  // true.
  EXPECT_TRUE(B.NoCallback);
  // A status may be given by name, like the mailbox status, or by number. In 0x8000000000000007
  // the top bit marks an error and the low part is code 7, which is EFI_DEVICE_ERROR on a 64-bit
  // build.
  EXPECT_EQ(B.CallbackStatus, EFI_DEVICE_ERROR);
  EXPECT_EQ(B.VolatileSize, 0x8000u);
  EXPECT_EQ(B.MainSize, 0x20000u);
  EXPECT_TRUE(B.MergeRequested && B.StopMirroring);
  EXPECT_EQ(B.MainChanges.size(), 1u);
  // This variable has an empty "data" string and the one in "main_changes" has no "data" key at
  // all. Both are accepted as entries.
  EXPECT_EQ(B.VolatileVariables.size(), 1u);

  EXPECT_FALSE(Describe(R"({"flash_protocol": "absent"})").FlashProtocol);
  EXPECT_EQ(Describe(R"({"flash_protocol": "fails"})").FlashProtocolBehaviour, emu::FlashProtocolMode::CallFails);
}

TEST(PlatformDescriptionKeys, MistakesNameTheKeyAndPosition) {
  struct Case {
    const char* Text;
    const char* Error;
  };
  // A message carries the position, then the dotted path of the key with array indexes, as in
  // flash.variables[0].guid. For an unknown key the position is that of its value: in {"flsh": {}}
  // column 10 is the inner brace. A duplicate key is reported at the second key itself. The
  // numeric rows sit just past a limit: 256 for a byte, 0x100000000 for 32 bits, and a 0x40000
  // flash for two default areas that need 0x60000.
  const Case Cases[] = {
      {"[]", "line 1, column 1: description: expected an object"},
      {"{\"flsh\": {}}", "line 1, column 10: flsh: unknown key"},
      {"{\"flash\": {\"area\": 1}}", "line 1, column 20: flash.area: unknown key"},
      {"{\"flash\": []}", "line 1, column 11: flash: expected an object, found an array"},
      {"{\"flash\": {\"area_size\": \"big\"}}",
       "line 1, column 25: flash.area_size: expected a decimal or 0x-hexadecimal integer, found \"big\""},
      {"{\"flash\": {\"area_size\": -4096}}", "line 1, column 25: flash.area_size: expected a non-negative integer"},
      {"{\"flash\": {\"area_size\": 4096.0}}", "flash.area_size: expected a non-negative integer"},
      {"{\"flash\": {\"area_size\": \"0x\"}}", "flash.area_size: expected a decimal or 0x-hexadecimal integer"},
      {"{\"flash\": {\"area_size\": \"0x30001\"}}", "flash: the area size must be a non-zero multiple of 4 KiB"},
      {"{\"flash\": {\"area_size\": \"0x2000000\"}}", "flash.area_size: value 33554432 is above the largest allowed"},
      {"{\"flash\": {\"areas\": 3}}", "flash.areas: the number of areas must be 1 or 2"},
      {"{\"flash\": {\"size\": \"0x40000\"}}", "flash: the areas do not fit in the flash"},
      {"{\"flash\": {\"first_area\": \"full\"}}", "flash.first_area: expected \"blank\""},
      {"{\"flash\": {\"first_area\": \"blank\", \"variables\": [{\"name\": \"A\", \"guid\": "
       "\"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"}]}}",
       "flash: variables cannot be placed in a blank first area"},
      {"{\"flash\": {\"variables\": [{\"guid\": \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"}]}}",
       "flash.variables[0]: a variable needs a \"name\""},
      {"{\"flash\": {\"variables\": [{\"name\": \"A\", \"guid\": \"8BE4DF61-93CA-11D2-AA0D\"}]}}",
       "flash.variables[0].guid: expected a GUID"},
      {"{\"flash\": {\"variables\": [{\"name\": \"A\", \"guid\": \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\", \"data\": "
       "\"0g\"}]}}",
       "flash.variables[0].data: expected hexadecimal bytes"},
      {"{\"flash\": {\"variables\": [{\"name\": \"A\\u0000B\", \"guid\": \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\"}]}}",
       "flash.variables[0].name: a variable name may not contain a NUL"},
      {"{\"flash\": {\"variables\": [{\"name\": \"A\", \"guid\": \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\", "
       "\"attributes\": \"0x100000000\"}]}}",
       "flash.variables[0].attributes: value 4294967296 is above the largest allowed, 4294967295"},
      {"{\"flash\": {\"window\": {\"offset\": 0}}}", "flash.window: a window needs a \"length\""},
      {"{\"flash\": {\"window\": {\"length\": 0}}}", "flash.window.length: the window length must not be 0"},
      {"{\"flash_area_hob\": {\"present\": 1}}", "flash_area_hob.present: expected a boolean, found a number"},
      {"{\"in_smm\": \"yes\"}", "in_smm: expected a boolean, found a string"},
      {"{\"smram_size\": 4096}", "smram_size: SMRAM must be at least 1 MiB"},
      {"{\"smram_ranges\": 0}", "smram_ranges: at least one range is needed"},
      {"{\"flash_protocol\": \"broken\"}", "flash_protocol: expected \"normal\""},
      {"{\"variable_hob\": {\"format\": \"auth\"}}", "variable_hob.format: expected \"authenticated\" or \"plain\""},
      {"{\"variable_hob\": {\"variables\": [{\"name\": \"A\", \"guid\": \"8BE4DF61-93CA-11D2-AA0D-00E098032B8C\", "
       "\"state\": 256}]}}",
       "variable_hob.variables[0].state: value 256 is above the largest allowed, 255"},
      {"{\"pre_memory_list\": [{\"name\": \"A\"}]}", "pre_memory_list[0]: an entry needs a \"guid\""},
      {"{\"boot_side\": {\"mailbox\": \"missing\"}}", "boot_side.mailbox: expected \"normal\""},
      {"{\"boot_side\": {\"callback_status\": \"EFI_OOPS\"}}", "boot_side.callback_status: unknown status name \"EFI_OOPS\""},
      {"{\"boot_side\": {\"merge\": true}}", "boot_side.merge: unknown key"},
      {"{\"flash\": {}, \"flash\": {}}", "line 1, column 15: duplicate key \"flash\""},
  };
  for (const Case& C : Cases) {
    const std::string E = DescribeError(C.Text);
    // A search anywhere in the message, unlike the prefix test for JSON errors, because many rows
    // leave out the line and column and start at the key path.
    EXPECT_NE(E.find(C.Error), std::string::npos) << "text: " << C.Text << "\nerror: " << E;
  }
}

TEST(PlatformDescriptionKeys, HelpersRoundTrip) {
  EFI_GUID G;
  ASSERT_TRUE(emu::ParseGuid("8be4df61-93ca-11d2-aa0d-00e098032b8c", &G));
  // Formatting always gives upper case without braces, so the round trip preserves the value and
  // not the spelling of the input.
  EXPECT_EQ(emu::FormatGuid(G), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  // Braces are optional but must come as a pair; an opening one alone is refused.
  EXPECT_FALSE(emu::ParseGuid("{8BE4DF61-93CA-11D2-AA0D-00E098032B8C", &G));
  EXPECT_FALSE(emu::ParseGuid("8BE4DF61+93CA-11D2-AA0D-00E098032B8C", &G));
  EFI_STATUS S;
  ASSERT_TRUE(emu::ParseStatusName("EFI_VOLUME_CORRUPTED", &S));
  EXPECT_EQ(S, EFI_VOLUME_CORRUPTED);
  // StatusName returns a C string, so the characters have to be compared; EXPECT_EQ would compare
  // the pointers. An unknown status gives a null pointer, which a caller must handle before
  // printing it.
  EXPECT_STREQ(emu::StatusName(EFI_BUFFER_TOO_SMALL), "EFI_BUFFER_TOO_SMALL");
  EXPECT_EQ(emu::StatusName(0x1234), nullptr);
  std::vector<uint8_t> B;
  // Spaces may surround bytes but are not needed between them, and the digit case may be mixed:
  // "fF0a" is read as 0xFF and 0x0A.
  ASSERT_TRUE(emu::ParseHexBytes(" 01 fF0a ", &B));
  EXPECT_EQ(B, (std::vector<uint8_t>{0x01, 0xFF, 0x0A}));
  EXPECT_FALSE(emu::ParseHexBytes("0 1", &B)) << "a byte is two adjacent digits";
  // Three digits make one byte and leave half of another, so an odd count is refused.
  EXPECT_FALSE(emu::ParseHexBytes("abc", &B));
}

TEST(PlatformDescriptionKeys, FilesAreReadAndTheirPathNamedInErrors) {
  const std::string Path = ::testing::TempDir() + "/platform-description-test.json";
  {
    // The inner scope matters: the stream's destructor flushes and closes the file before it is
    // loaded below.
    std::ofstream Out(Path);
    Out << "{\n  \"flash\": {\"areas\": 1}\n}\n";
  }
  emu::MachineConfig C;
  std::string E;
  ASSERT_TRUE(emu::LoadPlatformDescription(Path, &C, &E)) << E;
  EXPECT_EQ(C.Flash.AreaCount, 1u);
  {
    // Opening the same path again truncates it, so the file now holds only the text with the
    // trailing comma.
    std::ofstream Out(Path);
    Out << "{\n  \"flash\": {\"areas\": 1},\n}\n";
  }
  EXPECT_FALSE(emu::LoadPlatformDescription(Path, &C, &E));
  EXPECT_EQ(E, Path + ": line 3, column 1: a trailing comma is not allowed");
  // Cleans up and also sets up the last case, where loading a path that no longer exists must fail
  // with a message that has no position.
  std::remove(Path.c_str());
  EXPECT_FALSE(emu::LoadPlatformDescription(Path, &C, &E));
  EXPECT_EQ(E, Path + ": cannot be read");
}

TEST(PlatformDescriptionKeys, DocumentedExampleDescribesABootableMachine) {
  emu::MachineConfig C = Describe(R"({
  "flash": {
    "area_size": "0x20000",
    "variables": [
      {"name": "Lang", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "attributes": 7, "data": "65 6e 67"}
    ]
  },
  "flash_area_hob": {"store_set_flags": "0x04"},
  "smm_runtime_services": false,
  "boot_side": {"merge_requested": true,
                "main_changes": [{"name": "Boot0001", "guid": "8BE4DF61-93CA-11D2-AA0D-00E098032B8C", "data": "01"}]}
})");
  emu::Machine M(C);
  // Checked before Boot so that a configuration the machine refuses is reported with its own error
  // text.
  ASSERT_TRUE(M.Valid()) << M.Error();
  ASSERT_EQ(M.Boot(), EFI_SUCCESS);
  // The same GUID as in the text above. The first three groups are stored as numbers, the last two
  // as the eight bytes of Data4 in written order.
  const EFI_GUID Global = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  std::vector<uint8_t> Data;
  ASSERT_EQ(M.GetVariable(u"Lang", Global, &Data), EFI_SUCCESS);
  EXPECT_EQ(Data, (std::vector<uint8_t>{'e', 'n', 'g'}));
  // Boot0001 is listed only under "main_changes" and not among the flash variables, so finding it
  // after Boot shows that the requested merge took place.
  ASSERT_EQ(M.GetVariable(u"Boot0001", Global, &Data), EFI_SUCCESS) << "merged from the boot-time copy";
  EXPECT_EQ(Data, std::vector<uint8_t>{1});
}

}  // namespace
