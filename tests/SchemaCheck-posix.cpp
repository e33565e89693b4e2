// Checks of the result file's documents by an independent reader: Python's json, jsonschema
// and xml.etree, so that our writer is not judged by code that shares its mistakes.
#include <string>

#include "TestUtil.h"

namespace {

// Runs python3 with "-c Script" and then Args, feeding Text on standard input. The scripts print
// one line per problem, so a status of 0 with nothing printed means the document passed, and the
// result is then empty. Otherwise the result is everything printed, standard output first, so a
// traceback from a crash comes back too.
std::string Problems(const std::string& Script, const std::vector<std::string>& Args,
                     const std::string& Text) {
  TRunOptions Options;
  // An absolute path, so the interpreter is not looked up through PATH.
  Options.Exe = "/usr/bin/python3";
  Options.Input = Text;
  std::vector<std::string> Argv = {"-c", Script};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  const TProgramResult R = RunProgram(Argv, Options);
  if (R.Status == 0 && R.Out.empty() && R.Err.empty()) return "";
  const std::string Said = R.Out + R.Err;
  // A script that fails silently still yields a problem: for example, exit status 1 with no output
  // returns "python3 ended with status 1".
  return Said.empty() ? "python3 ended with status " + std::to_string(R.Status) : Said;
}

}  // namespace

// Decodes the text as UTF-8 and parses it, refusing the NaN, Infinity and -Infinity constants and
// any object with a repeated key. A parse failure prints its single message and exits 0, so no
// schema errors follow it. Otherwise the document is validated under Draft 2020-12, with errors
// sorted by path so the returned text keeps one order from run to run.
std::string SchemaProblems(const std::string& JsonText) {
  static const std::string Script = R"(
import json, sys
import jsonschema
def no_constant(name):
    raise ValueError('not JSON: ' + name)
def unique(pairs):
    keys = [k for k, _ in pairs]
    for k in keys:
        if keys.count(k) > 1:
            raise ValueError('duplicate key: ' + k)
    return dict(pairs)
try:
    text = sys.stdin.buffer.read().decode('utf-8')
    doc = json.loads(text, parse_constant=no_constant, object_pairs_hook=unique)
except ValueError as e:
    print(e)
    sys.exit(0)
with open(sys.argv[1], encoding='utf-8') as f:
    schema = json.load(f)
validator = jsonschema.Draft202012Validator(schema)
for error in sorted(validator.iter_errors(doc), key=lambda e: list(e.path)):
    print('/'.join(str(p) for p in error.path) + ': ' + error.message)
)";
  // The schema's path reaches the script as sys.argv[1].
  return Problems(Script, {ZAVO_SOURCE_DIR "/schema/zavo-result.schema.json"}, JsonText);
}

// Checks the result file's JUnit XML: the exact UTF-8 declaration, well-formedness, a testsuites
// root with exactly one testsuite, and the required attributes. The tests, failures and errors
// counts must match the children, and tests must also equal Cases. The timestamp needs the form
// YYYY-MM-DDTHH:MM:SS, times must be plain decimals, and each test case may hold at most one
// failure or error element.
std::string JUnitProblems(const std::string& XmlText, std::size_t Cases) {
  static const std::string Script = R"(
import re, sys
import xml.etree.ElementTree as ET
data = sys.stdin.buffer.read()
if not data.startswith(b'<?xml version="1.0" encoding="UTF-8"?>'):
    print('no XML declaration naming UTF-8')
try:
    root = ET.fromstring(data)
except ET.ParseError as e:
    print('not well-formed: ' + str(e))
    sys.exit(0)
def need(element, names):
    for name in names:
        if element.get(name) is None:
            print(element.tag + ' lacks ' + name)
cases_wanted = int(sys.argv[1])
number = re.compile(r'^[0-9]+(\.[0-9]+)?$')
if root.tag != 'testsuites':
    print('root is ' + root.tag)
suites = root.findall('testsuite')
if len(suites) != 1:
    print(str(len(suites)) + ' test suites')
for suite in suites:
    need(suite, ['name', 'tests', 'failures', 'errors', 'time', 'timestamp'])
    cases = suite.findall('testcase')
    if suite.get('tests') != str(len(cases)) or len(cases) != cases_wanted:
        print('tests="' + str(suite.get('tests')) + '" for ' + str(len(cases)) + ' test cases')
    failed = sum(len(case.findall('failure')) for case in cases)
    if suite.get('failures') != str(failed):
        print('failures="' + str(suite.get('failures')) + '" for ' + str(failed) + ' failures')
    errors = sum(len(case.findall('error')) for case in cases)
    if suite.get('errors') != str(errors):
        print('errors="' + str(suite.get('errors')) + '" for ' + str(errors) + ' errors')
    if not re.match(r'^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}$', suite.get('timestamp') or ''):
        print('timestamp is ' + str(suite.get('timestamp')))
    for element in [suite] + cases:
        if not number.match(element.get('time') or ''):
            print(element.tag + ' time is ' + str(element.get('time')))
    for case in cases:
        need(case, ['classname', 'name', 'time'])
        for unsuccessful in case.findall('failure') + case.findall('error'):
            need(unsuccessful, ['message', 'type'])
        if len(case.findall('failure') + case.findall('error')) > 1:
            print('a test case both failed and in error')
)";
  // Cases goes in as decimal text, which the script reads back with int().
  return Problems(Script, {std::to_string(Cases)}, XmlText);
}
