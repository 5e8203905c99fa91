# Sourced by the check tests: verdict <name> <0|1> <phrase> <rc> <output> judges one run of a
# check (0: it must pass, 1: it must fail; its output must hold the phrase either way) and
# sets failed=1 when the run is not as wanted.
verdict() {
  local name="$1" want="$2" phrase="$3" rc="$4" out="$5"
  if [ "$want" = 0 ] && [ "$rc" -ne 0 ]; then
    printf 'FAIL %s: the check failed:\n%s\n' "$name" "$out"; failed=1
  elif [ "$want" = 1 ] && [ "$rc" -eq 0 ]; then
    printf 'FAIL %s: the check passed:\n%s\n' "$name" "$out"; failed=1
  elif ! grep -Fq -- "$phrase" <<<"$out"; then
    printf 'FAIL %s: no "%s" in:\n%s\n' "$name" "$phrase" "$out"; failed=1
  else
    printf 'ok   %s\n' "$name"
  fi
}
