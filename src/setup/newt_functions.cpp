/*
 * Binds newt by symbol name at run time, so the setup program needs no link-time dependency on it.
 * Functions with fixed parameters become LazyFunction objects that pair a call signature with a
 * name. The variadic ones cannot be described that way, so small wrappers resolve them through
 * Resolve and supply the terminator or format newt expects. The library has to be loaded before
 * the first call of either kind.
 */
#include "setup/newt_functions.h"

namespace Newt {

// constinit rejects a binding that would need start-up code, so these objects are usable even from
// constructors of other source files. The signature is not checked against the library: a wrong
// parameter type compiles and breaks the call.
constinit const Common::LazyFunction<int()> Init{"newtInit"};
constinit const Common::LazyFunction<int()> Finished{"newtFinished"};
constinit const Common::LazyFunction<void()> Cls{"newtCls"};
constinit const Common::LazyFunction<void(const char*)> PushHelpLine{"newtPushHelpLine"};
constinit const Common::LazyFunction<void(int, int, const char*)> DrawRootText{
    "newtDrawRootText"};
constinit const Common::LazyFunction<void(int*, int*)> GetScreenSize{"newtGetScreenSize"};
constinit const Common::LazyFunction<void()> Refresh{"newtRefresh"};
constinit const Common::LazyFunction<int(unsigned, unsigned, const char*)> CenteredWindow{
    "newtCenteredWindow"};
constinit const Common::LazyFunction<void()> PopWindow{"newtPopWindow"};

constinit const Common::LazyFunction<Component(Component, void*, int)> Form{"newtForm"};
// Destroys the components added to the form as well, so their pointers are dead afterwards.
constinit const Common::LazyFunction<void(Component)> FormDestroy{"newtFormDestroy"};
// The reason written to the ExitStruct decides which union member may be read: key for kHotKey, co
// for kComponent, watch for kFdReady.
constinit const Common::LazyFunction<void(Component, ExitStruct*)> FormRun{"newtFormRun"};
constinit const Common::LazyFunction<void(Component, Component)> FormSetCurrent{
    "newtFormSetCurrent"};
constinit const Common::LazyFunction<void(Component, Component)> FormAddComponent{
    "newtFormAddComponent"};
constinit const Common::LazyFunction<void(Component)> DrawForm{"newtDrawForm"};
constinit const Common::LazyFunction<void(Component, int, int)> FormWatchFd{"newtFormWatchFd"};
constinit const Common::LazyFunction<void(Component, int)> FormSetTimer{"newtFormSetTimer"};

constinit const Common::LazyFunction<Component(int, int, int, int, int)> Textbox{"newtTextbox"};
constinit const Common::LazyFunction<Component(int, int, const char*, int, int, int, int)>
    TextboxReflowed{"newtTextboxReflowed"};
constinit const Common::LazyFunction<void(Component, const char*)> TextboxSetText{
    "newtTextboxSetText"};
// The three numbers are the wanted width and how far the result may fall below or exceed it: 60,
// 5, 10 allows widths from 55 to 70.
constinit const Common::LazyFunction<char*(const char*, int, int, int, int*, int*)> ReflowText{
    "newtReflowText"};
constinit const Common::LazyFunction<Component(int, int, const char*)> Label{"newtLabel"};
constinit const Common::LazyFunction<void(Component, const char*)> LabelSetText{"newtLabelSetText"};
constinit const Common::LazyFunction<Component(int, int, const char*)> Button{"newtButton"};
// The second text lists the states the box cycles through, one character each. newt keeps the last
// pointer and writes the state there, so its target must outlive the component.
constinit const Common::LazyFunction<Component(int, int, const char*, char, const char*, char*)>
    Checkbox{"newtCheckbox"};
// The result pointer is set to the entry's own buffer; copy the text before the form is destroyed.
constinit const Common::LazyFunction<Component(int, int, const char*, int, const char**, int)>
    Entry{"newtEntry"};
constinit const Common::LazyFunction<char(Component)> CheckboxGetValue{"newtCheckboxGetValue"};
constinit const Common::LazyFunction<void(Component, char)> CheckboxSetValue{
    "newtCheckboxSetValue"};
constinit const Common::LazyFunction<Component(int, int, int, int, int)> VerticalScrollbar{
    "newtVerticalScrollbar"};
constinit const Common::LazyFunction<Component(Component)> FormGetCurrent{"newtFormGetCurrent"};
constinit const Common::LazyFunction<void(Component, int)> FormSetBackground{
    "newtFormSetBackground"};
constinit const Common::LazyFunction<void(Component, int)> FormSetHeight{"newtFormSetHeight"};
constinit const Common::LazyFunction<void(Component, int)> FormSetWidth{"newtFormSetWidth"};
constinit const Common::LazyFunction<void(Component, int)> FormAddHotKey{"newtFormAddHotKey"};
constinit const Common::LazyFunction<void(Component, Callback, void*)> ComponentAddCallback{
    "newtComponentAddCallback"};
// The last argument is the value that counts as full: with 200, ScaleSet of 50 shows 25%.
constinit const Common::LazyFunction<Component(int, int, int, long long)> Scale{"newtScale"};
constinit const Common::LazyFunction<void(Component, unsigned long long)> ScaleSet{"newtScaleSet"};

constinit const Common::LazyFunction<Grid(int, int)> CreateGrid{"newtCreateGrid"};
// The GridElement tells newt how to read the untyped pointer, as a component or as a grid; the
// compiler cannot catch a mismatch.
constinit const Common::LazyFunction<void(Grid, int, int, GridElement, void*, int, int, int, int,
                                          int, int)>
    GridSetField{"newtGridSetField"};
// A nonzero second argument frees nested grids too.
constinit const Common::LazyFunction<void(Grid, int)> GridFree{"newtGridFree"};
constinit const Common::LazyFunction<void(Grid, const char*)> GridWrappedWindow{
    "newtGridWrappedWindow"};
constinit const Common::LazyFunction<void(Grid, Component, int)> GridAddComponentsToForm{
    "newtGridAddComponentsToForm"};

namespace {

// The variadic entries, resolved once and called with their own (variadic) types.
using ButtonBarFunction = Grid (*)(const char*, Component*, ...);
using WinMessageFunction = void (*)(const char*, const char*, const char*, ...);
using StackedFunction = Grid (*)(GridElement, void*, ...);

template <typename Function>
Function Resolve(const char* name) {
    // The cast is unchecked, so Function must match newt's real prototype, including the variadic
    // part.
    return reinterpret_cast<Function>(Common::resolve_symbol(name));
}

}  // namespace

Grid ButtonBar(const char* firstLabel, Component* first, const char* secondLabel,
               Component* second) {
    // Looked up on the first call and kept for the rest of the process.
    static const ButtonBarFunction buttonBar = Resolve<ButtonBarFunction>("newtButtonBar");
    // newt reads label and pointer pairs until a null label, and stores each created button
    // through its pointer. If either half of the second pair is null, one button is made and
    // nothing is stored through second. The terminator is typed because a plain 0 would travel as
    // an int.
    if (secondLabel != nullptr && second != nullptr)
        return buttonBar(firstLabel, first, secondLabel, second, static_cast<const char*>(nullptr));
    return buttonBar(firstLabel, first, static_cast<const char*>(nullptr));
}

Grid HCloseStacked(Component left, Component right) {
    static const StackedFunction stacked = Resolve<StackedFunction>("newtGridHCloseStacked");
    // Type and pointer pairs end at kEmpty; without it newt would read on past the arguments.
    return stacked(kComponent, static_cast<void*>(left), kComponent, static_cast<void*>(right),
                   kEmpty);
}

void WinMessage(const char* title, const char* buttonLabel, const char* text) {
    static const WinMessageFunction winMessage = Resolve<WinMessageFunction>("newtWinMessage");
    // Passing the text through "%s" keeps a percent sign in it, as in "100% done", literal.
    winMessage(title, buttonLabel, "%s", text);
}

}  // namespace Newt
