// Self-tests for Python-free pieces that have no Python function of their own. Other
// subsystems add their cases here (one function per piece, called from the list below).
#include "testing/probe_core.h"

#include <string>

#include "core/error.h"
#include "core/format.h"
#include "module/regulon_names.h"

namespace probe {

namespace {

void expect(bool ok, const std::string& what) {
  if (!ok) core::raise_value("self-test failed: " + what);
}

void expect_eq(const std::string& got, const std::string& want, const std::string& what) {
  expect(got == want, what + ": got '" + got + "', want '" + want + "'");
}

void regulon_name_grammar() {
  struct Case {
    const char* name;
    const char* tf;
    const char* polarity;  // nullptr for none
    const char* key;       // with polarity
  };
  const Case cases[] = {
      {"", "", nullptr, ""},
      {" \t\n", "", nullptr, ""},
      {"_regulon", "", nullptr, ""},
      {"(+)", "", "activator", "_activator"},
      {"GATA1_extended (+)", "GATA1", "activator", "GATA1_activator"},
      {"TF(+)_regulon", "TF", nullptr, "TF"},
      {"GATA1_regulon_regulon", "GATA1", nullptr, "GATA1"},
      {"GATA1(+) ", "GATA1", "activator", "GATA1_activator"},
      {"GATA1 _activator", "GATA1", "activator", "GATA1_activator"},
      {"GATA1\xc2\xa0(+)", "GATA1", "activator", "GATA1_activator"},
      {"\xe3\x80\x80GATA1\xe2\x80\xa8", "GATA1", nullptr, "GATA1"},
      {"TF_(+)", "TF_", "activator", "TF__activator"},
      {"GATA1_Activator", "GATA1_Activator", nullptr, "GATA1_Activator"},
      {"GATA1(+)", "GATA1", "activator", "GATA1_activator"},
      {"GATA1_activator", "GATA1", "activator", "GATA1_activator"},
      {"TF(-)_activator", "TF", "activator", "TF_activator"},
      {"TF_repressor", "TF", "repressor", "TF_repressor"},
      {"TF(-)", "TF", "repressor", "TF_repressor"},
      {"GATA1_activator_regulon", "GATA1", nullptr, "GATA1"},
      {"TF(+)_extended", "TF", nullptr, "TF"},
      {"\xce\xb1\xce\xb2(-)", "\xce\xb1\xce\xb2", "repressor", "\xce\xb1\xce\xb2_repressor"},
  };
  for (const Case& c : cases) {
    const std::string name = c.name;
    expect_eq(core::tf_from_regulon_name_rs(name), c.tf, "factor of '" + name + "'");
    const auto pol = core::regulon_polarity_rs(name);
    expect_eq(pol ? std::string(*pol) : "<none>", c.polarity ? c.polarity : "<none>", "polarity of '" + name + "'");
    expect_eq(core::vantile_tf_key_rs(name, true), c.key, "polarity-aware key of '" + name + "'");
    expect_eq(core::vantile_tf_key_rs(name, false), c.tf, "plain key of '" + name + "'");
  }
}

void quote_escapes() {
  expect_eq(core::quote_debug(""), "\"\"", "empty");
  expect_eq(core::quote_debug("a\"b\\c"), "\"a\\\"b\\\\c\"", "quote and backslash");
  expect_eq(core::quote_debug(std::string("\t\r\n\0x", 5)), "\"\\t\\r\\n\\0x\"", "control escapes");
  expect_eq(core::quote_debug("\x01"), "\"\\u{1}\"", "other control");
  expect_eq(core::quote_debug("e\xcc\x81"), "\"e\\u{301}\"", "combining mark");
  expect_eq(core::quote_debug("\xc3\xa9"), "\"\xc3\xa9\"", "printable non-ASCII kept");
}

}  // namespace

void run_core_self_tests() {
  regulon_name_grammar();
  quote_escapes();
}

}  // namespace probe
