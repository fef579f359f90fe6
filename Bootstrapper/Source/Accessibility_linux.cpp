// The window on the desktop's accessibility bus (AT-SPI), as an ATK object tree registered
// through the ATK bridge. The framework has no accessibility backend on Linux, so the tree is
// our own: the application, its frame, the status and progress lines, the bar and, on
// failure, the cause and the two buttons. GLib's main context, where the bridge does its
// work, is driven from the framework's own event loop: its descriptors are watched there
// and a timer serves its timeouts, so everything runs on the message thread.

#include "Accessibility.h"
#include "AnnouncementPacing.h"

#include <atk-bridge.h>
#include <atk/atk.h>
#include <glib.h>

#include <spdlog/spdlog.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace OnlineInstaller::Accessibility
{
namespace
{
// Routine progress is spoken at most this often.
constexpr double progressGapSeconds = 3.0;
// The longest the bridge's timeouts wait for the event loop, and how often held progress is
// looked at.
constexpr int timerMs = 100;

// One object of the tree. The GObject is ours (one reference) for as long as the node lives.
struct Node
{
    // The object's NodeInstance::node points back here; the destructor sets it to null before
    // dropping the reference, so any callback reaching the object afterwards finds no node.
    AtkObject* object = nullptr;
    // The objects shown under this one, in reading order; after construction only the frame's list
    // changes, in arrangeChildren.
    std::vector<Node*> children;
    // What a reader gets when it asks, and what it was last told (the name follows that).
    std::string text;
    // Compared with text in announceText so that an unchanged text is not announced twice, and
    // sent as the removed text when a new one is announced.
    std::string announced;
    // The bar's percent, reported through AtkValue whenever asked, whether or not it has been
    // announced yet.
    double value = 0.0;
    // Run by the click action; only the two buttons have one, and it is refused while the node is
    // not showing.
    std::function<void()> press;
    // Live-region politeness: how a screen reader should treat changes of the text.
    const char* live = nullptr;
    // Objects off the screen shown are also out of the tree.
    bool showing = false;
    // These four are reported as ATK states by ref_state_set; setState changes focused, busy and
    // active and tells listeners.
    bool focusable = false;
    bool focused = false;
    bool busy = false;
    bool active = false;
    // On the screen, in physical pixels; the frame's is the window's content.
    juce::Rectangle<int> bounds;
    // The origins for extents asked in parent or window coordinates. The application has neither;
    // the frame's parent is the application and its window is itself; every later node has the
    // frame for both.
    const Node* parent = nullptr;
    const Node* window = nullptr;
    // Gives the object the keyboard focus, where it can take it.
    std::function<void()> focus;
};

// The instance layout registered for every node type: the AtkObject comes first, so a pointer to
// the object is also a pointer to this struct, and node is the one added field.
struct NodeInstance
{
    AtkObject parent;
    Node* node;
};

// Adds nothing; its size is still needed to register the types.
struct NodeClass
{
    AtkObjectClass parent;
};

// Only valid for objects of the types registered here. A null object, such as the application's
// missing parent, gives null.
Node* nodeOf(gpointer object)
{
    return object != nullptr ? reinterpret_cast<NodeInstance*>(object)->node : nullptr;
}

// ATK offsets count characters, not bytes: a text of one two-byte UTF-8 character has a count of
// 1.
gint characterCount(const std::string& text)
{
    return static_cast<gint>(g_utf8_strlen(text.c_str(), -1));
}

// Characters start to end (end -1: to the end), clamped to the text.
gchar* slice(const std::string& text, gint start, gint end)
{
    // An end past the text or negative means the whole rest. For "Ready", (1, -1) gives "eady",
    // and (7, 3) clamps start to 3 and gives "".
    const gint count = characterCount(text);
    if (end < 0 || end > count)
        end = count;
    start = std::clamp(start, 0, end);
    const gchar* from = g_utf8_offset_to_pointer(text.c_str(), start);
    const gchar* to = g_utf8_offset_to_pointer(text.c_str(), end);
    return g_strndup(from, static_cast<gsize>(to - from));
}

// A line is the whole text: each of these labels is one line. A character is one character.
gchar* piece(const std::string& text, bool oneCharacter, gint offset, gint* start, gint* end)
{
    // For any boundary but a character, the whole text with start 0 and end at the count. For a
    // character at offset 9 of a 5-character text, from and to are both 5 and the piece is empty.
    const gint count = characterCount(text);
    gint from = 0;
    gint to = count;
    if (oneCharacter)
    {
        from = std::clamp(offset, 0, count);
        to = std::min(from + 1, count);
    }
    if (start != nullptr)
        *start = from;
    if (end != nullptr)
        *end = to;
    return slice(text, from, to);
}

// Name and value are duplicated, so the set owns its own strings.
void addAttribute(AtkAttributeSet*& set, const char* name, const char* value)
{
    auto* attribute = g_new(AtkAttribute, 1);
    attribute->name = g_strdup(name);
    attribute->value = g_strdup(value);
    set = g_slist_append(set, attribute);
}

// Installed on the base node type, so every derived type inherits these; the lambdas capture
// nothing, so they convert to the function pointers the class expects.
void nodeClassInit(gpointer klass, gpointer)
{
    auto* atk = static_cast<AtkObjectClass*>(klass);
    atk->get_n_children = [](AtkObject* object) -> gint
    {
        const auto* node = nodeOf(object);
        return node != nullptr ? static_cast<gint>(node->children.size()) : 0;
    };
    // Returns a new reference to the child; an index out of range gives null.
    atk->ref_child = [](AtkObject* object, gint i) -> AtkObject*
    {
        const auto* node = nodeOf(object);
        if (node == nullptr || i < 0 || i >= static_cast<gint>(node->children.size()))
            return nullptr;
        return ATK_OBJECT(g_object_ref(node->children[static_cast<size_t>(i)]->object));
    };
    // Found by searching the parent's list, so a child that arrangeChildren took out reports -1
    // although its ATK parent is still the frame.
    atk->get_index_in_parent = [](AtkObject* object) -> gint
    {
        const auto* parent = nodeOf(atk_object_get_parent(object));
        if (parent == nullptr)
            return -1;
        for (size_t i = 0; i < parent->children.size(); ++i)
            if (parent->children[i]->object == object)
                return static_cast<gint>(i);
        return -1;
    };
    // An object whose node is gone reports only defunct; any live node is always enabled and
    // sensitive.
    atk->ref_state_set = [](AtkObject* object) -> AtkStateSet*
    {
        auto* set = atk_state_set_new();
        const auto* node = nodeOf(object);
        if (node == nullptr)
        {
            atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
            return set;
        }
        atk_state_set_add_state(set, ATK_STATE_ENABLED);
        atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
        if (node->showing)
        {
            atk_state_set_add_state(set, ATK_STATE_VISIBLE);
            atk_state_set_add_state(set, ATK_STATE_SHOWING);
        }
        if (node->focusable)
            atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
        if (node->focused)
            atk_state_set_add_state(set, ATK_STATE_FOCUSED);
        if (node->busy)
            atk_state_set_add_state(set, ATK_STATE_BUSY);
        if (node->active)
            atk_state_set_add_state(set, ATK_STATE_ACTIVE);
        return set;
    };
    // The live-region attributes go only to nodes given a politeness: the status, the progress
    // line and the cause.
    atk->get_attributes = [](AtkObject* object) -> AtkAttributeSet*
    {
        AtkAttributeSet* set = nullptr;
        const auto* node = nodeOf(object);
        addAttribute(set, "toolkit", "JUCE");
        if (node != nullptr && node->live != nullptr)
        {
            addAttribute(set, "live", node->live);
            addAttribute(set, "container-live", node->live);
            addAttribute(set, "atomic", "true");
        }
        return set;
    };
}

// The labels are read-only, so the caret is always at 0.
void textInit(gpointer iface, gpointer)
{
    auto* text = static_cast<AtkTextIface*>(iface);
    text->get_text = [](AtkText* object, gint start, gint end) -> gchar*
    {
        const auto* node = nodeOf(object);
        return node != nullptr ? slice(node->text, start, end) : g_strdup("");
    };
    text->get_character_count = [](AtkText* object) -> gint
    {
        const auto* node = nodeOf(object);
        return node != nullptr ? characterCount(node->text) : 0;
    };
    text->get_caret_offset = [](AtkText*) -> gint
    {
        return 0;
    };
    // Offsets outside the text give character 0.
    text->get_character_at_offset = [](AtkText* object, gint offset) -> gunichar
    {
        const auto* node = nodeOf(object);
        if (node == nullptr || offset < 0 || offset >= characterCount(node->text))
            return 0;
        return g_utf8_get_char(g_utf8_offset_to_pointer(node->text.c_str(), offset));
    };
    // Both this and get_string_at_offset go through piece: only a character boundary or
    // granularity splits the text; anything else gets the whole line.
    text->get_text_at_offset = [](AtkText* object, gint offset, AtkTextBoundary boundary,
                                  gint* start, gint* end) -> gchar*
    {
        const auto* node = nodeOf(object);
        return piece(node != nullptr ? node->text : std::string(),
                     boundary == ATK_TEXT_BOUNDARY_CHAR, offset, start, end);
    };
    text->get_string_at_offset = [](AtkText* object, gint offset, AtkTextGranularity granularity,
                                    gint* start, gint* end) -> gchar*
    {
        const auto* node = nodeOf(object);
        return piece(node != nullptr ? node->text : std::string(),
                     granularity == ATK_TEXT_GRANULARITY_CHAR, offset, start, end);
    };
}

// A fixed range of 0 to 100 in steps of 1, matching ViewState::percent; only the current value
// comes from the node.
void valueInit(gpointer iface, gpointer)
{
    auto* value = static_cast<AtkValueIface*>(iface);
    value->get_current_value = [](AtkValue* object, GValue* result)
    {
        const auto* node = nodeOf(object);
        g_value_init(result, G_TYPE_DOUBLE);
        g_value_set_double(result, node != nullptr ? node->value : 0.0);
    };
    value->get_minimum_value = [](AtkValue*, GValue* result)
    {
        g_value_init(result, G_TYPE_DOUBLE);
        g_value_set_double(result, 0.0);
    };
    value->get_maximum_value = [](AtkValue*, GValue* result)
    {
        g_value_init(result, G_TYPE_DOUBLE);
        g_value_set_double(result, 100.0);
    };
    value->get_minimum_increment = [](AtkValue*, GValue* result)
    {
        g_value_init(result, G_TYPE_DOUBLE);
        g_value_set_double(result, 1.0);
    };
    // The text is the whole percent with a percent sign: a value of 42 gives "42%".
    value->get_value_and_text = [](AtkValue* object, gdouble* result, gchar** text)
    {
        const auto* node = nodeOf(object);
        const double current = node != nullptr ? node->value : 0.0;
        if (result != nullptr)
            *result = current;
        if (text != nullptr)
            *text = g_strdup_printf("%d%%", static_cast<int>(current));
    };
    value->get_range = [](AtkValue*) -> AtkRange*
    {
        return atk_range_new(0.0, 100.0, nullptr);
    };
    value->get_increment = [](AtkValue*) -> gdouble
    {
        return 1.0;
    };
}

// Exactly one action, "click", whose name is not localized.
void actionInit(gpointer iface, gpointer)
{
    auto* action = static_cast<AtkActionIface*>(iface);
    action->get_n_actions = [](AtkAction*) -> gint
    {
        return 1;
    };
    // A hidden button, such as one left after the failure screen has gone, refuses the action and
    // returns FALSE.
    action->do_action = [](AtkAction* object, gint i) -> gboolean
    {
        auto* node = nodeOf(object);
        if (node == nullptr || i != 0 || !node->showing || !node->press)
            return FALSE;
        node->press();
        return TRUE;
    };
    action->get_name = [](AtkAction*, gint i) -> const gchar*
    {
        return i == 0 ? "click" : nullptr;
    };
    action->get_localized_name = [](AtkAction*, gint i) -> const gchar*
    {
        return i == 0 ? "click" : nullptr;
    };
    action->get_description = [](AtkAction*, gint) -> const gchar*
    {
        return nullptr;
    };
    action->get_keybinding = [](AtkAction*, gint) -> const gchar*
    {
        return nullptr;
    };
}

// No function of the window interface is set; adding it is what marks the frame's type as a
// window.
void windowInit(gpointer, gpointer) {}

// Added to the base type, so every node answers for its place on the screen.
void componentInit(gpointer iface, gpointer)
{
    auto* component = static_cast<AtkComponentIface*>(iface);
    // Bounds are kept in screen coordinates and shifted by the origin's corner: a status at (110,
    // 220) in a frame at (100, 200) is at (10, 20) in window coordinates. Without an origin, or
    // for screen coordinates, they are returned as they are; a missing node gives an empty
    // rectangle.
    component->get_extents = [](AtkComponent* object, gint* x, gint* y, gint* width, gint* height,
                                AtkCoordType coordinates)
    {
        const auto* node = nodeOf(object);
        juce::Rectangle<int> bounds;
        if (node != nullptr)
        {
            bounds = node->bounds;
            const Node* origin = coordinates == ATK_XY_WINDOW   ? node->window
                                 : coordinates == ATK_XY_PARENT ? node->parent
                                                                : nullptr;
            if (origin != nullptr)
                bounds.translate(-origin->bounds.getX(), -origin->bounds.getY());
        }
        if (x != nullptr)
            *x = bounds.getX();
        if (y != nullptr)
            *y = bounds.getY();
        if (width != nullptr)
            *width = bounds.getWidth();
        if (height != nullptr)
            *height = bounds.getHeight();
    };
    // Forwards to Window::focus through the node's focus function; only the buttons have one, and
    // only while showing.
    component->grab_focus = [](AtkComponent* object) -> gboolean
    {
        const auto* node = nodeOf(object);
        if (node == nullptr || !node->showing || !node->focus)
            return FALSE;
        node->focus();
        return TRUE;
    };
}

// A GType name can be registered only once per process, so the type is made once in a
// function-local static and returned after.
GType nodeType()
{
    static const GType type = []
    {
        const GType node = g_type_register_static_simple(
            ATK_TYPE_OBJECT, "OstrelAccessible", sizeof(NodeClass), nodeClassInit,
            sizeof(NodeInstance), nullptr, static_cast<GTypeFlags>(0));
        const GInterfaceInfo info{componentInit, nullptr, nullptr};
        g_type_add_interface_static(node, ATK_TYPE_COMPONENT, &info);
        return node;
    }();
    return type;
}

// A subtype of the node type adding one interface; its class init is null, so it keeps the base's
// overrides. Called only from the statics below, once per name.
GType nodeTypeWith(const char* name, GType interfaceType, GInterfaceInitFunc init)
{
    const GType type =
        g_type_register_static_simple(nodeType(), name, sizeof(NodeClass), nullptr,
                                      sizeof(NodeInstance), nullptr, static_cast<GTypeFlags>(0));
    const GInterfaceInfo info{init, nullptr, nullptr};
    g_type_add_interface_static(type, interfaceType, &info);
    return type;
}

// As with the three below, the subtype is registered on the first call and the same GType returned
// after.
GType frameType()
{
    static const GType type = nodeTypeWith("OstrelAccessibleFrame", ATK_TYPE_WINDOW, windowInit);
    return type;
}

GType textType()
{
    static const GType type = nodeTypeWith("OstrelAccessibleText", ATK_TYPE_TEXT, textInit);
    return type;
}

GType valueType()
{
    static const GType type = nodeTypeWith("OstrelAccessibleValue", ATK_TYPE_VALUE, valueInit);
    return type;
}

GType actionType()
{
    static const GType type = nodeTypeWith("OstrelAccessibleAction", ATK_TYPE_ACTION, actionInit);
    return type;
}

// The one tree of the process; the bridge asks for its root through ATK's utility class.
AtkObject* rootObject = nullptr;

// Why the program stays off the accessibility bus; empty when it may try. The session bus
// is looked for where the D-Bus library would look, except that none is started for us
// (an autolaunched bus would outlive the program).
std::string whyNoBus()
{
    // Only the exact value "1" switches accessibility off.
    const char* noBridge = std::getenv("NO_AT_BRIDGE");
    if (noBridge != nullptr && std::string(noBridge) == "1")
        return "accessibility is switched off (NO_AT_BRIDGE=1)";
    // Either variable set and non-empty is enough; whether that bus can be reached is left to the
    // bridge.
    for (const char* name : {"AT_SPI_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS"})
    {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return {};
    }
    // Otherwise a socket named bus in the runtime directory counts as a session bus.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        runtime != nullptr && *runtime != '\0')
    {
        struct stat info
        {
        };
        const std::string socket = std::string(runtime) + "/bus";
        if (::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return {};
    }
    return "no session bus";
}

// GLib's messages while the bridge starts: they become the one debug record.
void collectMessage(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer collected)
{
    // Messages are joined with "; " and prefixed by their domain, so two messages A and B from
    // domain D give "D: A; D: B". The level is ignored.
    auto& text = *static_cast<std::string*>(collected);
    if (!text.empty())
        text += "; ";
    if (domain != nullptr)
        text += std::string(domain) + ": ";
    if (message != nullptr)
        text += message;
}

// Owns the tree, keeps what it last applied in shown, and drives GLib's default context from the
// event loop; the timer serves GLib's timeouts and held progress, the focus listener window
// activation.
class Bridge final : public Observer, private juce::Timer, private juce::FocusChangeListener
{
public:
    // The frame is made before the others because makeNode records the current frame as each
    // node's window.
    explicit Bridge(Window windowToUse)
        : window(std::move(windowToUse))
    {
        application = makeNode(nodeType(), ATK_ROLE_APPLICATION, window.applicationName, nullptr);
        frame = makeNode(frameType(), ATK_ROLE_FRAME, window.title, application);
        frame->window = frame;
        status = makeNode(textType(), ATK_ROLE_LABEL, "", frame);
        cause = makeNode(textType(), ATK_ROLE_LABEL, "", frame);
        tryAgain = makeNode(actionType(), ATK_ROLE_PUSH_BUTTON, "", frame);
        showLog = makeNode(actionType(), ATK_ROLE_PUSH_BUTTON, "", frame);
        progress = makeNode(textType(), ATK_ROLE_LABEL, "", frame);
        bar = makeNode(valueType(), ATK_ROLE_PROGRESS_BAR, "", frame);
        application->children = {frame};
        application->showing = true;
        frame->showing = true;
        frame->busy = true;
        status->live = "polite";
        progress->live = "polite";
        cause->live = "assertive";
        // The buttons always report focusable, even while hidden.
        for (auto* button : {tryAgain, showLog})
            button->focusable = true;
        tryAgain->press = window.pressTryAgain;
        showLog->press = window.pressShowLog;
        // The focus lambdas capture this; they live in nodes owned by the bridge and are cleared
        // with them.
        tryAgain->focus = [this]
        {
            this->window.focus(ViewState::Focus::tryAgain);
        };
        showLog->focus = [this]
        {
            this->window.focus(ViewState::Focus::showLog);
        };
        rootObject = application->object;

        // Texts are set with notify only so that announced holds them: a later change is compared
        // with them, and nothing is emitted before anyone listens.
        const auto state = window.read();
        // No one listens yet.
        setText(*status, state.status.toStdString(), true);
        setText(*progress, state.progress.toStdString(), true);
        bar->value = state.percent;
        shown = state;
        // The first tree is the download screen, so a view that starts failed switches screens at
        // the first apply.
        shown.failed = false;
        arrangeChildren(false);
    }

    // Listening and the timer stop first so that nothing pumps during teardown; the bridge is
    // cleaned up before its descriptors are unwatched, and each node is detached before its
    // reference goes, so an object still held elsewhere reports defunct.
    ~Bridge() override
    {
        juce::Desktop::getInstance().removeFocusChangeListener(this);
        stopTimer();
        if (started)
            atk_bridge_adaptor_cleanup();
        for (const int fd : watched)
            juce::LinuxEventLoop::unregisterFdCallback(fd);
        rootObject = nullptr;
        for (auto& node : nodes)
        {
            reinterpret_cast<NodeInstance*>(node->object)->node = nullptr;
            g_object_unref(node->object);
        }
    }

    // Registers the tree with the bridge. On failure, the reason.
    std::string start()
    {
        // The bridge's listeners name these types; they must exist before it starts.
        for (const GType type : {ATK_TYPE_OBJECT, ATK_TYPE_TEXT, ATK_TYPE_VALUE, ATK_TYPE_ACTION,
                                 ATK_TYPE_WINDOW, ATK_TYPE_DOCUMENT, ATK_TYPE_COMPONENT,
                                 ATK_TYPE_TABLE, ATK_TYPE_SELECTION, ATK_TYPE_HYPERTEXT})
            g_type_ensure(type);
        // The utility class is shared by the whole process, so these overrides answer for any ATK
        // user in it; get_root reads rootObject, null once the bridge is gone.
        auto* util = static_cast<AtkUtilClass*>(g_type_class_ref(ATK_TYPE_UTIL));
        util->get_root = []() -> AtkObject*
        {
            return rootObject;
        };
        util->get_toolkit_name = []() -> const gchar*
        {
            return "JUCE";
        };
        util->get_toolkit_version = []() -> const gchar*
        {
            return JUCE_STRINGIFY(JUCE_MAJOR_VERSION) "." JUCE_STRINGIFY(JUCE_MINOR_VERSION);
        };

        std::string messages;
        // The default handler is swapped only around the bridge's start and then restored, so only
        // messages logged during it are collected.
        const auto previous = g_log_set_default_handler(collectMessage, &messages);
        const int result = atk_bridge_adaptor_init(nullptr, nullptr);
        g_log_set_default_handler(previous, nullptr);
        // A non-zero result means the bridge did not start; the collected messages become the
        // reason.
        if (result != 0)
            return messages.empty() ? std::string("the accessibility bus was not reached")
                                    : messages;
        started = true;
        if (!messages.empty())
            spdlog::debug("accessibility: {}", messages);
        // Listening to focus starts only on success; the first pump does the bridge's pending work
        // and sets up the descriptor watches and the timer.
        juce::Desktop::getInstance().addFocusChangeListener(this);
        pump();
        return {};
    }

    // Reads the whole view again and applies it, whatever changed.
    void viewChanged() override { apply(window.read()); }

private:
    // g_object_new gives the one reference the node keeps; nodes owns the node itself. The frame
    // member is still null while the application and the frame are made.
    Node* makeNode(GType type, AtkRole role, const juce::String& name, Node* parent)
    {
        auto node = std::make_unique<Node>();
        node->object = ATK_OBJECT(g_object_new(type, nullptr));
        reinterpret_cast<NodeInstance*>(node->object)->node = node.get();
        atk_object_set_role(node->object, role);
        atk_object_set_name(node->object, name.toRawUTF8());
        if (parent != nullptr)
            atk_object_set_parent(node->object, parent->object);
        node->parent = parent;
        node->window = frame;
        nodes.push_back(std::move(node));
        return nodes.back().get();
    }

    // Seconds from the high-resolution millisecond counter, a steady clock as the pacing needs.
    static double now() { return juce::Time::getMillisecondCounterHiRes() / 1000.0; }

    // The text changes; with notify, listeners are told at once, else at announceText.
    static void setText(Node& node, const std::string& text, bool notify)
    {
        node.text = text;
        if (notify)
            announceText(node);
    }

    // Listeners hear the name (which for these objects is the text) change, and the text
    // they were last told go and the current one come.
    static void announceText(Node& node)
    {
        // Also makes repeated calls with an unchanged text silent.
        if (node.announced == node.text)
            return;
        const std::string old = node.announced;
        node.announced = node.text;
        atk_object_set_name(node.object, node.text.c_str());
        // A button's text is its name only.
        if (!ATK_IS_TEXT(node.object))
            return;
        // The whole old text goes and the whole new one comes at offset 0: from "Downloading" to
        // "Installing", text-remove 0 11, then text-insert 0 10.
        if (!old.empty())
            g_signal_emit_by_name(node.object, "text-remove", 0, characterCount(old), old.c_str());
        if (!node.text.empty())
            g_signal_emit_by_name(node.object, "text-insert", 0, characterCount(node.text),
                                  node.text.c_str());
    }

    // Listeners are told only when the flag really changes.
    static void setState(Node& node, bool& flag, AtkStateType state, bool on)
    {
        if (flag == on)
            return;
        flag = on;
        atk_object_notify_state_change(node.object, state, on ? TRUE : FALSE);
    }

    // The frame's children for the screen shown: the failure screen has the cause and the
    // buttons where the download has its progress line.
    void arrangeChildren(bool notify)
    {
        // The order here is the reading order the frame's list ends in.
        std::vector<Node*> wanted{status};
        if (shown.failed)
            wanted.insert(wanted.end(), {cause, tryAgain, showLog});
        else
            wanted.push_back(progress);
        wanted.push_back(bar);

        // The copy tells the insert pass which children were already there.
        const auto before = frame->children;
        // Removal runs from the end, so the indices of the entries still to be looked at stay
        // valid for both the erase and the index reported.
        for (size_t i = before.size(); i-- > 0;)
        {
            auto* child = before[i];
            if (std::find(wanted.begin(), wanted.end(), child) != wanted.end())
                continue;
            frame->children.erase(frame->children.begin() + static_cast<std::ptrdiff_t>(i));
            child->showing = false;
            if (notify)
            {
                atk_object_notify_state_change(child->object, ATK_STATE_SHOWING, FALSE);
                g_signal_emit_by_name(frame->object, "children-changed::remove",
                                      static_cast<guint>(i), child->object);
            }
        }
        // Inserting in ascending order puts each new child at its final index. From [status,
        // progress, bar] to the failure screen: progress goes from 1, then cause goes in at 1,
        // tryAgain at 2, showLog at 3, and bar ends at 4.
        for (size_t i = 0; i < wanted.size(); ++i)
        {
            auto* child = wanted[i];
            if (std::find(before.begin(), before.end(), child) != before.end())
                continue;
            frame->children.insert(frame->children.begin() + static_cast<std::ptrdiff_t>(i), child);
            child->showing = true;
            if (notify)
            {
                g_signal_emit_by_name(frame->object, "children-changed::add", static_cast<guint>(i),
                                      child->object);
                atk_object_notify_state_change(child->object, ATK_STATE_SHOWING, TRUE);
            }
        }
    }

    // Called for every change of the view; each step notifies only what actually differs from the
    // last state.
    void apply(const ViewState& state)
    {
        frame->bounds = state.bounds.view;
        status->bounds = state.bounds.status;
        progress->bounds = state.bounds.progress;
        bar->bounds = state.bounds.bar;
        cause->bounds = state.bounds.cause;
        tryAgain->bounds = state.bounds.tryAgain;
        showLog->bounds = state.bounds.showLog;

        // Button names are set every time; announceText keeps an unchanged one silent.
        setText(*tryAgain, state.tryAgainName.toStdString(), true);
        setText(*showLog, state.showLogName.toStdString(), true);

        // The steps of a screen switch run before the texts, so that listeners see the new tree
        // and politeness before the new status.
        if (state.failed != shown.failed)
        {
            shown.failed = state.failed;
            // The failure is urgent: nothing held of the download is spoken after it.
            pacing.drop();
            // On failure the status is spoken at once, like the cause.
            status->live = state.failed ? "assertive" : "polite";
            if (!state.failed)
                setText(*cause, "", true);
            // The frame is busy for as long as it is not showing a failure.
            setState(*frame, frame->busy, ATK_STATE_BUSY, !state.failed);
            arrangeChildren(true);
        }
        // The status first, then what it is about.
        setText(*status, state.status.toStdString(), true);
        if (state.failed)
            setText(*cause, state.cause.toStdString(), true);

        // Routine progress: the progress line's text and the bar's value are current when
        // asked for; what is announced is paced.
        setText(*progress, state.progress.toStdString(), false);
        bar->value = state.percent;
        // Compared with what was last applied, not announced, so each real change counts once with
        // the pacing.
        const bool routine = state.progress != shown.progress || state.percent != shown.percent;
        shown.progress = state.progress;
        shown.percent = state.percent;
        // Changes at 0 s, 1 s and 2 s: the first is announced, the next two are held, and the
        // timer announces the latest once 3 s have passed since 0 s.
        if (routine && !state.failed && pacing.changed(now()))
            announceProgress();

        auto* focused = state.focus == ViewState::Focus::tryAgain  ? tryAgain
                        : state.focus == ViewState::Focus::showLog ? showLog
                                                                   : nullptr;
        // Others are cleared first, so at most one button reports focus; a focused button that is
        // not showing is not marked.
        for (auto* button : {tryAgain, showLog})
            if (button != focused)
                setState(*button, button->focused, ATK_STATE_FOCUSED, false);
        if (focused != nullptr && focused->showing)
            setState(*focused, focused->focused, ATK_STATE_FOCUSED, true);

        // Pumps at once, so the events emitted above go out without waiting for the timer.
        pump();
    }

    void announceProgress()
    {
        announceText(*progress);
        // The value is notified only when it differs from the last one announced; as that starts
        // at 0, a first percent of 0 is not notified.
        if (announcedPercent != shown.percent)
        {
            announcedPercent = shown.percent;
            g_object_notify(G_OBJECT(bar->object), "accessible-value");
        }
    }

    // Window activation reaches the view only as a focus change.
    void globalFocusChanged(juce::Component*) override
    {
        updateActive();
        viewChanged();
    }

    void updateActive()
    {
        // Active needs both the process in the foreground and an active top-level window; activate
        // or deactivate is emitted only on a change.
        const bool active = juce::Process::isForegroundProcess() &&
                            juce::TopLevelWindow::getActiveTopLevelWindow() != nullptr;
        if (active == frame->active)
            return;
        setState(*frame, frame->active, ATK_STATE_ACTIVE, active);
        g_signal_emit_by_name(frame->object, active ? "activate" : "deactivate");
    }

    // Activation is also checked here, as not every change of it arrives as a focus change.
    void timerCallback() override
    {
        updateActive();
        if (!shown.failed && pacing.due(now()))
            announceProgress();
        pump();
    }

    // One pass over GLib's default context that never waits. True when something ran.
    bool iterate(std::vector<GPollFD>& fds, gint& timeout)
    {
        auto* context = g_main_context_default();
        // When another thread owns the context, nothing runs and false is returned.
        if (g_main_context_acquire(context) == FALSE)
            return false;
        gint priority = 0;
        g_main_context_prepare(context, &priority);
        gint count = 0;
        // Query is repeated with a larger array until all descriptors fit, then the array is cut
        // to the count it reported; timeout gets how long GLib may wait, -1 for no limit.
        while ((count = g_main_context_query(context, priority, &timeout, fds.data(),
                                             static_cast<gint>(fds.size()))) >
               static_cast<gint>(fds.size()))
            fds.resize(static_cast<size_t>(count));
        fds.resize(static_cast<size_t>(count));
        if (count > 0)
            g_poll(fds.data(), static_cast<guint>(count), 0);
        const bool ready = g_main_context_check(context, priority, fds.data(), count) != FALSE;
        if (ready)
            g_main_context_dispatch(context);
        g_main_context_release(context);
        return ready;
    }

    void pump()
    {
        // Dispatch can call back into the bridge, for instance a click running press and, through
        // viewChanged, apply; the flag stops that pump from nesting.
        if (!started || pumping)
            return;
        pumping = true;
        std::vector<GPollFD> fds;
        gint timeout = -1;
        // Bounded, so that a flood of requests cannot hold the window's own events back.
        for (int i = 0; i < 64 && iterate(fds, timeout); ++i)
        {
        }
        pumping = false;

        // The descriptor watches follow the last query: any no longer wanted are dropped, new ones
        // registered, and each readiness pumps again.
        std::set<int> wanted;
        for (const auto& fd : fds)
            wanted.insert(fd.fd);
        for (auto it = watched.begin(); it != watched.end();)
        {
            if (wanted.count(*it) == 0)
            {
                juce::LinuxEventLoop::unregisterFdCallback(*it);
                it = watched.erase(it);
            }
            else
                ++it;
        }
        for (const int fd : wanted)
            if (watched.insert(fd).second)
                juce::LinuxEventLoop::registerFdCallback(fd, [this](int) { pump(); });
        // GLib's wait is clamped to 1 to 100 ms, and no limit becomes 100: a timeout of 250 gives
        // 100, 0 gives 1.
        const int wait = timeout >= 0 ? std::clamp(timeout, 1, timerMs) : timerMs;
        // Restarted only on a new interval, since starting the timer again would put its next
        // callback off.
        if (!isTimerRunning() || getTimerInterval() != wait)
            startTimer(wait);
    }

    Window window;
    std::vector<std::unique_ptr<Node>> nodes;
    Node* application = nullptr;
    Node* frame = nullptr;
    Node* status = nullptr;
    Node* progress = nullptr;
    Node* bar = nullptr;
    Node* cause = nullptr;
    Node* tryAgain = nullptr;
    Node* showLog = nullptr;
    // What was last applied: screen, progress text and percent, compared with the next state.
    ViewState shown;
    // The last percent the bar was announced with.
    int announcedPercent = 0;
    AnnouncementPacing pacing{progressGapSeconds};
    // The descriptors now registered with the event loop.
    std::set<int> watched;
    // Set once the bridge has started; without it pump does nothing and the destructor skips the
    // bridge's cleanup.
    bool started = false;
    bool pumping = false;
};
} // namespace

// Two checks: the bus must be there, then the bridge must start. A bridge that fails is destroyed
// here, which also clears rootObject.
std::unique_ptr<Observer> connect(Window window)
{
    if (const auto why = whyNoBus(); !why.empty())
    {
        spdlog::debug("not on the accessibility bus: {}", why);
        return nullptr;
    }
    auto bridge = std::make_unique<Bridge>(std::move(window));
    if (const auto why = bridge->start(); !why.empty())
    {
        spdlog::debug("not on the accessibility bus: {}", why);
        return nullptr;
    }
    return bridge;
}
} // namespace OnlineInstaller::Accessibility
