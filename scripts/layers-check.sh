#!/usr/bin/env bash
# The layering rule of src/, checked over the #include lines:
#   ground floor  platform/ format/ core/  include their own folder only
#                                          (core/ also the public header)
#   container/ stream/                     the ground floor and their own
#                                          folder: never each other
#   writer/                                the floors below and container/
#   reader/                                the floors below, container/ and
#                                          stream/
#   api/                                   anything
# Prints every include that breaks it and fails; silent when none does.
set -euo pipefail
cd "$(dirname "$0")/.."

allowed() {  # folder -> the folders its files may include
  case "$1" in
    platform) echo "platform" ;;
    format) echo "format" ;;
    core) echo "core" ;;
    container) echo "container core format platform" ;;
    stream) echo "stream core format platform" ;;
    writer) echo "writer container core format platform" ;;
    reader) echo "reader container stream core format platform" ;;
    api) echo "api reader writer container stream core format platform" ;;
    *) return 1 ;;
  esac
}

status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  if ! ok=$(allowed "$folder"); then
    echo "layers-check: src/$folder/ has no place in the layering rule" >&2
    status=1
    continue
  fi
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}
    target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"$rest")
    [ -n "$target" ] || continue
    case "$target" in
      */*) ;;
      JQReadWriterSDK.h) continue ;;  # the public header: any folder
      *) continue ;;                   # a file of the same folder, by its bare name
    esac
    top=${target%%/*}
    # platform/posix/ and platform/win32/ belong to platform/.
    if ! grep -qw -- "$top" <<<"$ok"; then
      echo "layers-check: $file includes \"$target\": src/$folder/ may include only: $ok" >&2
      status=1
    fi
  done < <(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$dir" |
             sed 's/^\([^:]*\):[0-9]*:/\1:/')
done
exit $status
