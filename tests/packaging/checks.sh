# The checks the packaging tests share, sourced by each: `expect NAME ACTUAL
# EXPECTED` counts a pass or prints what differs, `has NAME TEXT PART` passes
# when TEXT holds PART, and `finish` prints the totals and fails on any
# failure.
passed=0 failed=0

expect() {
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$3" "$2"
  fi
}

has() { grep -qF -- "$3" <<<"$2" && passed=$((passed + 1)) || expect "$1" "$2" "... $3 ..."; }

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
