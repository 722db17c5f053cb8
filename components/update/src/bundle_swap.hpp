#pragma once

// Both apply helpers end the same way: the unpacked bundle takes the place of
// the installed one, which is moved aside and removed only once the new one
// is in place (a failed move puts the old one back).

namespace tavro::update {

inline constexpr const char* kSwapInUnpackedBundle = R"SH(WORK_DIR="$STAGED_ZIP.unpack"
[ -d "$WORK_DIR" ] || exit 1
NEW_APP="$WORK_DIR/TA.VRO.app"
if [ ! -d "$NEW_APP" ]; then
  NEW_APP="$WORK_DIR/tavro.app"
fi
if [ ! -d "$NEW_APP" ]; then
  NEW_APP=""
  for candidate in "$WORK_DIR"/*.app; do
    if [ -d "$candidate" ]; then
      NEW_APP="$candidate"
      break
    fi
  done
fi
[ -n "$NEW_APP" ] || exit 1
# The new bundle takes the installed bundle's own path, whatever the archive
# calls it, so nothing else beside the install is ever moved or removed.
TARGET_PARENT="$(dirname "$TARGET_APP")"
TARGET_NAME="$(basename "$TARGET_APP")"
TMP_APP="$TARGET_PARENT/.$TARGET_NAME.update"
OLD_APP="$TARGET_PARENT/.$TARGET_NAME.old"
rm -rf "$TMP_APP" "$OLD_APP" || exit 1
mv "$NEW_APP" "$TMP_APP" || exit 1
mv "$TARGET_APP" "$OLD_APP" || exit 1
if ! mv "$TMP_APP" "$TARGET_APP"; then
  mv "$OLD_APP" "$TARGET_APP" 2>/dev/null || true
  exit 1
fi
rm -rf "$OLD_APP" "$WORK_DIR" || true
chmod +x "$TARGET_APP/Contents/MacOS/tavro-desktop" 2>/dev/null || true
chmod +x "$TARGET_APP/Contents/MacOS/tavro" 2>/dev/null || true
)SH";

}  // namespace tavro::update
