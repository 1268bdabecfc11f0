#pragma once

// The functions of newt that the setup program calls, each a lazily bound entry into the
// library the driver loaded at run time (system copy or extracted one); a missing symbol ends
// the process at its first call. Named after newt's own functions without their prefix. Text
// arguments are declared const: newt only reads them.

#include "core/library_loader.h"

// newt's own opaque object types (newtComponent and newtGrid are pointers to them).
struct newtComponent_struct;
struct grid_s;

namespace Newt {

using Component = newtComponent_struct*;
using Grid = grid_s*;

// Flags of components (wrap and scroll for text boxes, password for entries).
inline constexpr int kFlagScroll = 4;
inline constexpr int kFlagWrap = 64;
inline constexpr int kFlagPassword = 2048;
// Anchors and growth flags of grid cells.
inline constexpr int kAnchorLeft = 1;
inline constexpr int kAnchorRight = 2;
inline constexpr int kGrowX = 1;
inline constexpr int kGrowY = 2;
// Keys of hot keys (newt's NEWT_KEY_F1 and NEWT_KEY_F12).
inline constexpr int kKeyF1 = 0x8000 + 101;
inline constexpr int kKeyF12 = 0x8000 + 112;
// Cell types of grids (newt's enum newtGridElement).
enum GridElement : int { kEmpty = 0, kComponent = 1, kSubgrid = 2 };

// How a form run ended (newt's struct newtExitStruct, same layout).
struct ExitStruct {
    enum Reason : int { kHotKey = 0, kComponent = 1, kFdReady = 2, kTimer = 3, kError = 4 };
    Reason reason;
    union {
        int watch;
        int key;
        Component co;
    } u;
};

// Start and end of the full-screen interface and its root window (the driver's alone).
extern const Common::LazyFunction<int()> Init;
extern const Common::LazyFunction<int()> Finished;
extern const Common::LazyFunction<void()> Cls;
extern const Common::LazyFunction<void(const char*)> PushHelpLine;
extern const Common::LazyFunction<void(int, int, const char*)> DrawRootText;
// newtGetScreenSize(columns, rows).
extern const Common::LazyFunction<void(int*, int*)> GetScreenSize;
extern const Common::LazyFunction<void()> Refresh;
extern const Common::LazyFunction<int(unsigned, unsigned, const char*)> CenteredWindow;
extern const Common::LazyFunction<void()> PopWindow;

extern const Common::LazyFunction<Component(Component, void*, int)> Form;
extern const Common::LazyFunction<void(Component)> FormDestroy;
extern const Common::LazyFunction<void(Component, ExitStruct*)> FormRun;
extern const Common::LazyFunction<void(Component, Component)> FormSetCurrent;
extern const Common::LazyFunction<void(Component, Component)> FormAddComponent;
extern const Common::LazyFunction<void(Component)> DrawForm;
// newtFormWatchFd(form, fd, flags): the form run also ends when the descriptor is ready.
extern const Common::LazyFunction<void(Component, int, int)> FormWatchFd;
inline constexpr int kFdRead = 1;
// newtFormSetTimer(form, milliseconds): the form run also ends when the time has passed.
extern const Common::LazyFunction<void(Component, int)> FormSetTimer;

extern const Common::LazyFunction<Component(int, int, int, int, int)> Textbox;
extern const Common::LazyFunction<Component(int, int, const char*, int, int, int, int)>
    TextboxReflowed;
extern const Common::LazyFunction<void(Component, const char*)> TextboxSetText;
// newtReflowText: a new text (freed with free) and its width and height.
extern const Common::LazyFunction<char*(const char*, int, int, int, int*, int*)> ReflowText;
extern const Common::LazyFunction<Component(int, int, const char*)> Label;
extern const Common::LazyFunction<void(Component, const char*)> LabelSetText;
extern const Common::LazyFunction<Component(int, int, const char*)> Button;
extern const Common::LazyFunction<Component(int, int, const char*, char, const char*, char*)>
    Checkbox;
extern const Common::LazyFunction<Component(int, int, const char*, int, const char**, int)> Entry;
extern const Common::LazyFunction<char(Component)> CheckboxGetValue;
extern const Common::LazyFunction<void(Component, char)> CheckboxSetValue;
// newtVerticalScrollbar(left, top, height, normal colour set, thumb colour set).
extern const Common::LazyFunction<Component(int, int, int, int, int)> VerticalScrollbar;
extern const Common::LazyFunction<Component(Component)> FormGetCurrent;
extern const Common::LazyFunction<void(Component, int)> FormSetBackground;
extern const Common::LazyFunction<void(Component, int)> FormSetHeight;
extern const Common::LazyFunction<void(Component, int)> FormSetWidth;
extern const Common::LazyFunction<void(Component, int)> FormAddHotKey;
// newtComponentAddCallback: newt keeps one callback per component.
using Callback = void (*)(Component, void*);
extern const Common::LazyFunction<void(Component, Callback, void*)> ComponentAddCallback;
extern const Common::LazyFunction<Component(int, int, int, long long)> Scale;
extern const Common::LazyFunction<void(Component, unsigned long long)> ScaleSet;

extern const Common::LazyFunction<Grid(int, int)> CreateGrid;
extern const Common::LazyFunction<void(Grid, int, int, GridElement, void*, int, int, int, int, int,
                                       int)>
    GridSetField;
extern const Common::LazyFunction<void(Grid, int)> GridFree;
extern const Common::LazyFunction<void(Grid, const char*)> GridWrappedWindow;
extern const Common::LazyFunction<void(Grid, Component, int)> GridAddComponentsToForm;

// newtButtonBar with one button, or two when secondLabel is given.
Grid ButtonBar(const char* firstLabel, Component* first, const char* secondLabel,
               Component* second);
// newtGridHCloseStacked of two components, side by side without padding.
Grid HCloseStacked(Component left, Component right);
// newtWinMessage showing the text as it is (never read as a format).
void WinMessage(const char* title, const char* buttonLabel, const char* text);

}  // namespace Newt
