// The INI reader, with the private-profile rules of the system the program was designed for:
//  - a line whose first non-blank character is ';' is a comment; there are no inline comments
//    and no continued lines;
//  - "[name]" starts a section (the name runs to the last ']' on the line); a '[' line without
//    ']' is an ordinary entry; entries before the first section belong to none and are unseen;
//  - "key=value" is an entry; a line without '=' is a key without a value, which reads as the
//    default and is left out of the key names; an entry with an empty name is dropped;
//  - blanks around section names, key names and values are cut; names compare without regard
//    to case (ASCII);
//  - of two entries with the same key in a section, the first is read. Of two sections with the
//    same name, only the first is read: the system's lookup stops at the first section that
//    matches, so the entries under a repeated header are never seen (they are not merged). Name
//    lists still show every header and every key as the file has them, as the system's do;
//  - a value in matching double or single quotes loses them; values come back cut to 2047
//    characters, and name lists stop where a 16384-character buffer of NUL-terminated names
//    would be full (the last name that only partly fits comes back cut).
// The parsed file is kept, keyed by path and modification, so that a run of calls over one big
// catalogue parses it once.
#include "platform/Profile.h"
#include "platform/Text.h"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace platform {

namespace {

constexpr std::size_t MaxValue = 2047;      // a 2048-character buffer less its NUL
constexpr std::size_t NameListSize = 16384; // the buffer a name list is read through

struct TSection {
  std::string Name;
  std::vector<std::string> KeyNames;  // every entry, in file order
  std::vector<std::string> Values;    // parallel to KeyNames
  std::vector<bool> HasValue;         // false for a line without '='
  std::unordered_map<std::string, std::size_t> FirstKey;  // folded name -> first entry
};

struct TProfile {
  std::vector<TSection> Sections;
  std::unordered_map<std::string, std::size_t> FirstSection;  // folded name -> first section
};

bool IsIniBlank(char C) {
  // As the system's reader: white space, and the end-of-file mark of old editors; not the
  // other control characters, which a catalogue's names and values keep.
  return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\v' || C == '\f' || C == '\x1a';
}

std::string TrimIni(const std::string& S) { return Trim(S, IsIniBlank); }

std::string Fold(const std::string& S) {
  std::string R = TrimIni(S);
  for (char& C : R)
    if (C >= 'A' && C <= 'Z') C = static_cast<char>(C - 'A' + 'a');
  return R;
}

std::shared_ptr<const TProfile> Parse(std::istream& In) {
  auto P = std::make_shared<TProfile>();
  TSection* Current = nullptr;
  std::string Line;
  bool First = true;
  while (std::getline(In, Line)) {
    if (First && Line.compare(0, 3, "\xEF\xBB\xBF") == 0) Line.erase(0, 3);
    First = false;
    const std::string T = TrimIni(Line);
    if (T.empty() || T[0] == ';') continue;
    if (T[0] == '[') {
      const std::size_t Close = T.rfind(']');
      if (Close != std::string::npos) {
        TSection S;
        S.Name = TrimIni(T.substr(1, Close - 1));
        P->FirstSection.emplace(Fold(S.Name), P->Sections.size());
        P->Sections.push_back(std::move(S));
        Current = &P->Sections.back();
        continue;
      }
    }
    if (!Current) continue;
    const std::size_t Eq = T.find('=');
    const std::string Key = TrimIni(T.substr(0, Eq));
    if (Key.empty()) continue;
    Current->FirstKey.emplace(Fold(Key), Current->KeyNames.size());
    Current->KeyNames.push_back(Key);
    Current->Values.push_back(Eq == std::string::npos ? std::string() : TrimIni(T.substr(Eq + 1)));
    Current->HasValue.push_back(Eq != std::string::npos);
  }
  return P;
}

struct TCacheEntry {
  timespec MTime{};
  off_t Size = -1;
  ino_t Inode = 0;
  std::shared_ptr<const TProfile> Profile;
};

std::shared_ptr<const TProfile> Load(const std::string& File) {
  static const auto Empty = std::make_shared<const TProfile>();
  static std::mutex Lock;
  static std::map<std::string, TCacheEntry> Cache;

  struct stat St {};
  if (::stat(File.c_str(), &St) < 0 || !S_ISREG(St.st_mode)) return Empty;
  std::lock_guard<std::mutex> Guard(Lock);
  TCacheEntry& E = Cache[File];
  if (E.Profile && E.Size == St.st_size && E.Inode == St.st_ino &&
      E.MTime.tv_sec == St.st_mtim.tv_sec && E.MTime.tv_nsec == St.st_mtim.tv_nsec)
    return E.Profile;
  std::ifstream In(File, std::ios::binary);
  if (!In) return Empty;
  E.Profile = Parse(In);
  E.MTime = St.st_mtim;
  E.Size = St.st_size;
  E.Inode = St.st_ino;
  return E.Profile;
}

const TSection* FindSection(const TProfile& P, const std::string& Name) {
  auto It = P.FirstSection.find(Fold(Name));
  return It == P.FirstSection.end() ? nullptr : &P.Sections[It->second];
}

/// Names as far as they fit the name-list buffer: each takes its length plus a NUL, and one
/// more NUL ends the list.
std::vector<std::string> FitNameList(const std::vector<const std::string*>& Names) {
  std::vector<std::string> Result;
  std::size_t Left = NameListSize - 1;
  for (const std::string* Name : Names) {
    const std::size_t Need = Name->size() + 1;
    if (Need >= Left) {
      if (Left > 1) Result.push_back(Name->substr(0, Left - 1));
      break;
    }
    Result.push_back(*Name);
    Left -= Need;
  }
  return Result;
}

}  // namespace

std::string ReadProfileString(const std::string& File, const std::string& Section,
                              const std::string& Key, const std::string& Default) {
  const auto P = Load(File);
  std::string Value;
  bool Found = false;
  if (const TSection* S = FindSection(*P, Section)) {
    auto It = S->FirstKey.find(Fold(Key));
    if (It != S->FirstKey.end() && S->HasValue[It->second]) {
      Value = S->Values[It->second];
      Found = true;
    }
  }
  if (!Found) {
    // The system cuts trailing blanks off the default, and does not unquote it.
    Value = Default;
    while (!Value.empty() && Value.back() == ' ') Value.pop_back();
  } else if (Value.size() >= 2 && (Value[0] == '"' || Value[0] == '\'') &&
             Value.back() == Value[0]) {
    Value = Value.substr(1, Value.size() - 2);
  }
  if (Value.size() > MaxValue) Value.resize(MaxValue);
  return Value;
}

std::vector<std::string> ReadProfileSectionNames(const std::string& File) {
  const auto P = Load(File);
  std::vector<const std::string*> Names;
  for (const TSection& S : P->Sections)
    if (!S.Name.empty()) Names.push_back(&S.Name);  // an empty name would end the list
  return FitNameList(Names);
}

std::vector<std::string> ReadProfileKeyNames(const std::string& File, const std::string& Section) {
  const auto P = Load(File);
  std::vector<const std::string*> Names;
  if (const TSection* S = FindSection(*P, Section))
    for (std::size_t I = 0; I < S->KeyNames.size(); ++I)
      if (S->HasValue[I]) Names.push_back(&S->KeyNames[I]);
  return FitNameList(Names);
}

}  // namespace platform
