#pragma once
// Reader of the common env-file syntax:
//   # comment                     blank lines are skipped
//   NAME=value                    NAME: [A-Za-z_][A-Za-z0-9_.]*; blanks around "=" allowed
//   export NAME=value             optional "export " prefix
//   NAME='literal $X \n'          single quotes: taken as written, may span lines
//   NAME="a\n$X ${Y}"             double quotes: \n \t \r \\ \" \$ \' escapes (any other
//                                 backslash stays), substitution, may span lines
//   NAME=a\ b$X#x # comment       unquoted: a backslash takes the next byte literally,
//                                 substitution, "#" starts a comment only after a blank,
//                                 a blank ends the value (only a comment may follow)
// Quoted and unquoted pieces next to each other are joined. $NAME and ${NAME} take the
// variable from the lookup first, then from an earlier line of the same text (first one wins),
// else the empty text; a "$" not followed by a name or "{" is kept. A UTF-8 byte-order mark at
// the start is skipped, CR LF counts as LF. Reading stops at the first rejected line (bad syntax,
// an unterminated quote or "${", a NUL byte, bytes that are not UTF-8), keeping what came before.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelvor_daemon::env_file {

struct Entry {
    std::string key;
    std::string value;

    bool operator==(const Entry&) const = default;
};

struct Parsed {
    std::vector<Entry> entries;  // in file order, repeated keys included
    bool complete = true;        // false when a line was rejected
};

using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// `truncated`: the bytes end early (a read error or a size cap); a line reaching the end of
// `bytes` is then rejected too.
Parsed parse(std::string_view bytes, const Lookup& lookup, bool truncated = false);

}  // namespace qelvor_daemon::env_file
