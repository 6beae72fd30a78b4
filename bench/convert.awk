# The conversion as the README states it, in awk: what reframe is weighed against.
#
#   LC_ALL=C mawk -v base=NAME -f convert.awk
#
# reads NAME.clw and writes NAME.fil, update_.bat and, on standard output, what reframe writes to
# redirected standard output: a dot per preamble line (80 to a row), a line end, then every line
# written to NAME.fil. It covers the rules of the README (line ends CR LF, CR or, for a source
# whose first 512 bytes hold an LF and no CR, LF; a Ctrl-Z ends the source; a stray LF stays in
# the line, not the finer points of LF runs or NUL bytes). Where reframe stops with an error it
# says so on standard error and ends with status 255, without reframe's report.

BEGIN {
  if (base == "") {
    print "usage: mawk -v base=NAME -f convert.awk" > "/dev/stderr"
    exit 2
  }
  source = base ".clw"
  fil = base ".fil"
  bat = "update_.bat"
  script_base = base
  gsub(/\//, "\\", script_base)

  # The first 512 bytes decide the line ends.
  RS = "\n"
  seen = 0
  has_cr = 0
  has_lf = 0
  while (seen < 512 && (getline chunk < source) > 0) {
    if (index(substr(chunk, 1, 512 - seen), "\r")) has_cr = 1
    seen += length(chunk) + 1
    if (seen <= 512) has_lf = 1
  }
  close(source)
  RS = (has_lf && !has_cr) ? "\r\n?|\n" : "\r\n?"
  ARGV[1] = source
  ARGC = 2

  printf "" > fil
  printf "@echo off\r\n" > bat
  state = "preamble"
  column = 1
  counter = 1
  last = ""
  done = 0
  blanks = "                        "
}

{
  cut = index($0, "\032")
  if (cut == 1) exit
  if (cut > 1) $0 = substr($0, 1, cut - 1)
  if (length($0) > 32766) fail("Illegal function call")
}

state == "preamble" {
  last = $0
  if (index($0, "FILE,DRIVER(")) {
    printf "\r\n"
    state = "body"
    if (!head($0)) stop()
  } else {
    if (column > 80) {
      printf "\r\n"
      column = 1
    }
    printf "."
    column++
  }
  if (cut) exit
  next
}

state == "body" {
  # Trailing blanks off by a loop: mawk tries / +$/ at every position of the line.
  n = length($0)
  while (n > 0 && substr($0, n, 1) == " ") n--
  line = substr($0, 1, n)
  if (line == "") {
    echo(line)
    state = "between"
  } else if (!index(line, "::")) {
    if (length(line) < 13) fail("Illegal function call")
    if (substr(line, 13, 1) != " ") {
      width = n < 24 ? n : 24
      while (substr(line, width, 1) == " ") width--
      line = substr("NewField_" counter blanks, 1, width) substr(line, width + 1)
      counter = counter == 32767 ? -32768 : counter + 1
    }
    echo(line)
  }
  if (cut) exit
  next
}

state == "between" {
  line = $0
  sub(/^ +/, "", line)
  if (line != "") {
    state = "body"
    if (!head(line)) stop()
  }
  if (cut) exit
}

END {
  if (!done && state == "preamble") {
    # The preamble met the end: its last line stands as the head line.
    printf "\r\n"
    head(last)
  }
}

# The head line of a block: false when the run ends at it.
function head(line,    at, label, parts, part, i) {
  at = index(line, ",DRIVER('Clarion')")
  if (!at) return 0
  line = substr(line, 1, at - 1) substr(line, at + 18)
  label = line
  at = match(label, /[ \t]/)
  if (at) label = substr(label, 1, at - 1)
  if (label == "" || label ~ /[\001-\010\012-\037&|<>%,;="^\/!\\()*?]/) fail("Bad file name")
  parts = split(toupper(label), part, ":")
  for (i = 1; i <= parts; i++) {
    sub(/\..*/, "", part[i])
    if (part[i] ~ /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/) fail("Bad file name")
  }
  if (34 + 2 * length(label) + length(script_base) > 8191) fail("Bad file name")
  printf "echo Processing file %s  Please wait...\r\n", label > bat
  printf "if exist %s.dat cfil %s.fil %s /v\r\n", label, script_base, label > bat
  printf "if not exist %s.dat cfil %s.fil %s I= /v\r\n", label, script_base, label > bat
  if (index(line, "INCLUDE('")) return 0
  at = index(line, ",THREAD")
  if (at) line = substr(line, 1, at - 1) substr(line, at + 7)
  echo(line)
  return 1
}

# A line goes to the screen, then to NAME.fil.
function echo(line,    shown) {
  shown = line
  if (index(shown, "\n")) gsub(/\n/, "\r\n", shown)
  printf "%s\r\n", shown
  printf "%s\r\n", line > fil
}

function stop() {
  done = 1
  exit
}

function fail(message) {
  print message > "/dev/stderr"
  done = 1
  exit 255
}
