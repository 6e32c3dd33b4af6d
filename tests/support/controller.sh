#!/bin/bash
# Stand-in for the controller's three commands, on a directory standing for "flash:".
# Records each command in commands.log; behaviour per command comes from mode.<trace|more|delete>,
# or, while it holds lines, from queue.<trace|more|delete>: each run takes its first line.
D=$(cd "$(dirname "$0")" && pwd)
cmd=$SSH_ORIGINAL_COMMAND
printf '%s\n' "$cmd" >> "$D/commands.log"
# This command's kind, and its mode: taken from its queue while that holds lines.
case "$cmd" in
  "debug wireless mac "*) kind=trace ;; "more flash:/"*) kind=more ;; *) kind=delete ;;
esac
MODE=$(cat "$D/mode.$kind" 2>/dev/null || echo normal)
if [ -s "$D/queue.$kind" ]; then
  exec 9>"$D/queue.lock"
  flock 9
  if [ -s "$D/queue.$kind" ]; then MODE=$(head -n 1 "$D/queue.$kind"); sed -i 1d "$D/queue.$kind"; fi
  exec 9>&-
fi
mode() { printf '%s\n' "$MODE"; }
# One server may stand for several controllers (one per address it listens on): with the file
# flash-per-address, each address has a flash of its own, flash/<address>.
FLASH=$D/flash
if [ -f "$D/flash-per-address" ]; then
  set -- $SSH_CONNECTION
  FLASH=$D/flash/$3
  mkdir -p "$FLASH"
fi

case "$cmd" in
  "debug wireless mac "*)
    f=${cmd#*to-file flash:/}
    f=${f% level debug monitor-time *}
    # mode.trace "fail-for <mac>": that client's command alone fails.
    case $(mode trace) in
      fail) echo "% Invalid input" >&2; exit 1 ;;
      "fail-for "*) [[ $cmd == "debug wireless mac $(mode trace | cut -d' ' -f2) "* ]] && { echo "% Invalid input" >&2; exit 1; } ;;
      kill) kill -KILL $$ ;;
      nofile) exit 0 ;;
      # The controller has not taken the command yet (nothing recorded) when the test acts.
      stall) sleep 30; exit 0 ;;
    esac
    # With the file "numbered", each trace says which of the traces recorded it is.
    if [ -f "$D/numbered" ]; then
      n=$(( $(cat "$D/trace-count" 2>/dev/null || echo 0) + 1 )); echo $n > "$D/trace-count"
      printf 'trace %s of %s\n' "$n" "$f" > "$FLASH/$f"
      # With the file "pad" (a count of bytes), a line of that many x's follows.
      [ -f "$D/pad" ] && { head -c "$(cat "$D/pad")" /dev/zero | tr '\0' x; echo; } >> "$FLASH/$f"
      # With the file "trace-seconds", the recording goes on that long after the command: its last
      # line comes then, from a process of its own.
      if [ -f "$D/trace-seconds" ]; then
        setsid sh -c "sleep $(cat "$D/trace-seconds"); printf 'end of trace %s\n' $n >> '$FLASH/$f'
                      echo $n >> '$D/recorded'" < /dev/null > /dev/null 2>&1 &
      else
        echo "$n" >> "$D/recorded"
      fi
    elif [ -f "$D/next-trace" ]; then cp "$D/next-trace" "$FLASH/$f"; else printf 'trace of %s\n' "$f" > "$FLASH/$f"; fi
    exit 0 ;;
  "more flash:/"*)
    f=${cmd#more flash:/}
    case $(mode more) in
      fail) exit 1 ;;
      partial-fail) head -c 10 "$FLASH/$f"; exit 1 ;;
      "partial-fail-for "*) [ "$f" = "$(mode more | cut -d' ' -f2)" ] && { head -c 10 "$FLASH/$f"; exit 1; } ;;
      empty) exit 0 ;;
      interleave) printf 'out1\n'; sleep 0.3; printf 'err1\n' >&2; sleep 0.3; printf 'out2\n'; exit 0 ;;
      drop) head -c 1000000 "$FLASH/$f"; kill -KILL $PPID; sleep 5; exit 0 ;;
      stall) sleep 30; exit 0 ;;
      slow) sleep 5; echo done; exit 0 ;;
      trickle) printf 'first part\n'; sleep 1.6; printf 'second part\n'; exit 0 ;;
      trickle3) printf 'first part\n'; sleep 1.2; printf 'second part\n'; sleep 1.2; printf 'third part\n'
                exit 0 ;;
      # 1 MiB, 1.5 s of silence, 2.5 MiB, 1.5 s of silence, the rest.
      trickle-big) head -c 1048576 "$FLASH/$f"; sleep 1.5; tail -c +1048577 "$FLASH/$f" | head -c 2621440
                   sleep 1.5; tail -c +3670017 "$FLASH/$f"; exit 0 ;;
      # Waits for the test to act (the file "go" appears) after the first part.
      first-then-fail)
        printf 'first part\n'
        for _ in $(seq 100); do [ -f "$D/go" ] && break; sleep 0.1; done
        printf 'second part\n'; exit 1 ;;
    esac
    if [ -f "$FLASH/$f" ]; then cat "$FLASH/$f"; else echo "%Error opening flash:/$f (No such file or directory)"; fi
    exit 0 ;;
  "delete flash:/"*)
    f=${cmd#delete flash:/}
    case $(mode delete) in
      fail) echo "%Error deleting flash:/$f" ; exit 1 ;;
      noread) printf 'Delete filename [%s]? ' "$f"; exit 0 ;;
      silent) rm -f "$FLASH/$f"; timeout 10 cat > /dev/null; exit 0 ;;
      stall) sleep 30; exit 0 ;;
      # A reply of two lines with a control byte, an escape sequence and a byte that is not UTF-8.
      fancy) rm -f "$FLASH/$f"; printf 'Delete filename [%s]?\a \377\n\033[1mdone\033[0m\n' "$f"
             exit 0 ;;
      # A reply that would retitle the window, clear the screen, overwrite its line's start and
      # reverse what follows, with a NUL and a byte that is not UTF-8.
      hostile) rm -f "$FLASH/$f"
               printf 'Delete filename [%s]?\033]0;owned\007\033[2J\rforged line\000 \342\200\256gnp.exe\377\r\n' "$f"
               exit 0 ;;
    esac
    printf 'Delete filename [%s]? ' "$f"
    # Everything on standard input up to its end, in hex; "eof" only if the end came.
    if timeout 10 od -An -v -tx1 > "$D/delete-stdin.tmp"; then
      { tr -d ' \n' < "$D/delete-stdin.tmp"; echo; echo eof; } > "$D/delete-stdin"
    else
      { tr -d ' \n' < "$D/delete-stdin.tmp"; echo; echo no-eof; } > "$D/delete-stdin"
    fi
    rm -f "$FLASH/$f"
    printf '\nDelete flash:/%s? [confirm]\n' "$f"
    exit 0 ;;
  *)
    echo "% Invalid input detected" >&2; exit 1 ;;
esac
