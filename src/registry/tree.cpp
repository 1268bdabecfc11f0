/*
 * Gives shared, locked access to a tree of stored items and implements the key and value handles
 * on it. A handle holds a node; the node holds its parent strongly and its children weakly, so
 * handles to one entry can share one node. Lookups run through FindEntry and GetNode. Creation
 * runs through HoldKeyPath or HoldValue, then FlushNode, with MadeEntry taking new entries back on
 * failure. Deletion strips the items from the nodes below the entry, and a node without an item
 * counts as deleted from then on. Locks are taken from parent to child.
 */
#include "registry/tree.h"

#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/text_conversion.h"
#include "registry/registry_error.h"

namespace Common::Registry {
namespace {

// Reports a broken precondition under its own text; the caller goes on.
void ReportPrecondition(const char* text, int line) {
    Common::AssertionFailed(text, __FILE__, line);
}

// Lookups by name compare upper-cased names (ICU, default locale), the wanted one once.
std::u16string Upper(std::u16string text) {
    Common::ToUpperW(text);
    return text;
}

// The names callers pass; a null one is reported and taken as empty.
std::u16string NameArgument(const char16_t* name) {
    if (name) return name;
    // The call goes on with the empty name: opening then reports once more in FindEntry, and
    // creating asks for an entry with an empty name.
    ReportPrecondition("name", __LINE__);
    return {};
}

// Moves a node cursor to its first entry of the sort, starting where it stands.
void SkipToSort(NodeIterator& it, ItemSort sort) {
    while (it.IsValid() && it.GetSort() != sort) it.Next();
}

// Walks the subkeys among a node's mixed entries. The constructor does not move the cursor, so its
// maker must first place it on a key with SkipToSort, as GetKeyIterator does.
class KeyIteratorImpl final : public RegKey::KeyIterator {
  public:
    explicit KeyIteratorImpl(std::unique_ptr<NodeIterator> it) : it_(std::move(it)) {
        if (!it_) ReportPrecondition("NodeItr.get()", __LINE__);
    }
    void Next() override {
        if (!it_) return;
        it_->Next();
        SkipToSort(*it_, KEY);
    }
    bool IsValid() override { return it_ && it_->IsValid(); }
    std::unique_ptr<RegKey> Get() override {
        std::shared_ptr<Node> node;
        // An entry that cannot be opened, or whose node is already deleted, gives a null key and
        // its error is dropped. Null therefore does not mean the end of the walk; IsValid tells
        // that.
        if (!it_ || !GetNode(*it_, node).IsSuccess()) return nullptr;
        return std::make_unique<RegKeyImpl>(std::move(node));
    }

  private:
    std::unique_ptr<NodeIterator> it_;
};

// The same walk for values. With the entries key A, value B, key C, value D it is handed over
// standing on B, and one Next passes C and lands on D.
class ValueIteratorImpl final : public RegKey::ValueIterator {
  public:
    explicit ValueIteratorImpl(std::unique_ptr<NodeIterator> it) : it_(std::move(it)) {
        if (!it_) ReportPrecondition("NodeItr.get()", __LINE__);
    }
    void Next() override {
        if (!it_) return;
        it_->Next();
        SkipToSort(*it_, VALUE);
    }
    bool IsValid() override { return it_ && it_->IsValid(); }
    std::unique_ptr<RegValue> Get() override {
        std::shared_ptr<Node> node;
        if (!it_ || !GetNode(*it_, node).IsSuccess()) return nullptr;
        return std::make_unique<RegValueImpl>(std::move(node));
    }

  private:
    std::unique_ptr<NodeIterator> it_;
};

// The node of the entry the item cursor stands on, made on its opened item unless a live one
// is cached; the node's lock is held by the caller.
Error HoldChild(const std::shared_ptr<Node>& node, ItemIterator& items,
                std::shared_ptr<Node>& child) {
    // The id takes the spelling of the entry, not the one the caller asked for, so lookups of
    // "Abc" and "ABC" that reach the same entry share one node.
    const std::u16string name = items.GetName();
    const std::u16string id = MakeChildId(items.GetSort(), name);
    if (std::shared_ptr<Node> cached = node->GetChild(id)) {
        child = std::move(cached);
        return {};
    }
    std::unique_ptr<Item> item;
    Error error = items.Open(item);
    if (!error.IsSuccess()) return error;
    std::shared_ptr<Node> made = Node::Make(name, node, std::move(item));
    // The map holds the node weakly; it is the reference handed to the caller that keeps it alive.
    node->AddChild(id, made);
    child = std::move(made);
    return {};
}

// Opens or creates the key at the path below node (null: node) and the value in it; a new value
// gets its first properties from made (when given), every value those of store (when given),
// and one write of the hive follows when anything was made or stored. A failure takes back
// every key and value made on the way.
// noProps is where the caller raises the refusal of a value without properties.
Error HoldValue(const std::shared_ptr<Node>& node, const std::u16string* path,
                const std::u16string& name, std::shared_ptr<Node>& value, ErrorLocation noProps,
                const std::function<void(ItemProps&)>& made,
                const std::function<void(ItemProps&)>& store = nullptr) {
    // Remembers what this call makes. Each failing exit below has to pass through UndoOn, or keys
    // made for a value that was not stored would stay behind.
    MadeEntry entries;
    std::shared_ptr<Node> key;
    Error error = HoldKeyPath(node, path, key, entries);
    if (!error.IsSuccess()) return entries.UndoOn(error);
    std::shared_ptr<Node> child;
    bool existed = false;
    error = TryHoldChild(key, VALUE, name, child, existed);
    if (!error.IsSuccess()) return entries.UndoOn(error);
    entries.Note(key, child, existed);
    // Without store an existing value is neither altered nor written, so CreateValue on a present
    // value just opens it. StoreValue passes store and therefore writes in both cases.
    const bool changed = !existed || store;
    {
        // The block ends the hold on the value's lock before the write. A failed write leads to
        // UndoOn, which locks the parent first; still holding the child there would reverse the
        // lock order.
        std::unique_ptr<NodeProps> props = LockProps(child);
        if (!props)
            return entries.UndoOn(MakeRegistryError(RegistryErrorCode::ValueReadFailed, noProps));
        if (!existed && made) made(**props);
        if (store) store(**props);
    }
    // The value is created and given its data in the one write: on disk it is absent or whole.
    if (changed) error = FlushNode(child);
    if (!entries.UndoOn(error).IsSuccess()) return error;
    value = std::move(child);
    return {};
}

}  // namespace

// ---- node ------------------------------------------------------------------------------------

Node::Node(std::u16string name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item)
    : name_(std::move(name)), parent_(std::move(parent)), item_(std::move(item)) {}

std::shared_ptr<Node> Node::Make(std::u16string name, std::shared_ptr<Node> parent,
                                 std::unique_ptr<Item> item) {
    // A null item is reported, yet the node is made all the same; the operations below treat it
    // like a deleted one.
    if (!item) ReportPrecondition("ItemPtr.get()", __LINE__);
    return std::shared_ptr<Node>(new Node(std::move(name), std::move(parent), std::move(item)));
}

Node::~Node() {
    // The item goes first: a hive file is written while its ancestors still stand.
    item_.reset();
}

std::shared_ptr<Node> Node::GetChild(const std::u16string& id) {
    MutexGuard guard(lock_);
    auto it = children_.find(id);
    // Null stands both for an id that was not added and for one whose node is gone since the last
    // handle let go of it.
    return it == children_.end() ? nullptr : it->second.lock();
}

void Node::AddChild(const std::u16string& id, const std::shared_ptr<Node>& child) {
    MutexGuard guard(lock_);
    // GetChild takes the lock this guard already holds, so the mutex has to be re-entrant; several
    // methods below rely on that too.
    std::shared_ptr<Node> existing = GetChild(id);
    // Replacing a node that has lost its item is normal: old handles can keep the node of a
    // deleted entry alive while an entry of the same name is created again.
    if (existing && existing->GetItem()) ReportPrecondition("!GetChild(id)", __LINE__);
    children_[id] = child;
}

// Makes this node and the live nodes below it count as deleted, the deepest first. The nodes
// themselves stay as long as handles hold them, which is how those handles come to report an
// error.
void Node::DiscardItems() {
    MutexGuard guard(lock_);
    for (auto it = children_.begin(); it != children_.end();) {
        if (std::shared_ptr<Node> child = it->second.lock()) {
            child->DiscardItems();
            ++it;
        } else {
            // The node behind this id no longer exists, so its leftover place in the map is
            // cleared on the way.
            it = children_.erase(it);
        }
    }
    if (item_) {
        // The mark has to come before the reset, because destroying an item can write its hive
        // file.
        item_->MarkDeleted();
        item_.reset();
    }
}

// ---- node iterator -----------------------------------------------------------------------------

NodeIterator::NodeIterator(std::shared_ptr<Node> parent, std::unique_ptr<ItemIterator> items)
    : parent_(std::move(parent)), items_(std::move(items)) {
    if (!parent_) ReportPrecondition("Parent", __LINE__);
    if (!items_) ReportPrecondition("ItemItr.get()", __LINE__);
}

// Null for a null node, a deleted one or an item that gives no iterator; callers cannot tell these
// apart. The result shares ownership of the node, so the key stays in memory while it is being
// walked.
std::unique_ptr<NodeIterator> NodeIterator::Make(const std::shared_ptr<Node>& node) {
    if (!node) return nullptr;
    MutexGuard guard(node->Lock());
    Item* item = node->GetItem();
    if (!item) return nullptr;
    std::unique_ptr<ItemIterator> items = item->GetIterator();
    if (!items) return nullptr;
    return std::make_unique<NodeIterator>(node, std::move(items));
}

void NodeIterator::Next() {
    if (!parent_ || !items_) return;
    MutexGuard guard(parent_->Lock());
    // The cursor came from the parent's item and is left alone once DiscardItems has taken that
    // item away. IsValid turns false at the same moment, which ends the loops over the entries.
    if (parent_->GetItem()) items_->Next();
}

bool NodeIterator::IsValid() {
    if (!parent_ || !items_) return false;
    MutexGuard guard(parent_->Lock());
    return parent_->GetItem() && items_->IsValid();
}

ItemSort NodeIterator::GetSort() {
    // KEY is also the answer when there is no entry to ask, so it means something only after
    // IsValid, as SkipToSort and FindEntry check it.
    if (!parent_ || !items_) return KEY;
    MutexGuard guard(parent_->Lock());
    return parent_->GetItem() ? items_->GetSort() : KEY;
}

std::u16string NodeIterator::GetName() {
    if (!parent_ || !items_) return {};
    MutexGuard guard(parent_->Lock());
    return parent_->GetItem() ? items_->GetName() : std::u16string();
}

// ---- properties ------------------------------------------------------------------------------

NodeProps::NodeProps(std::shared_ptr<Node> parent, std::unique_ptr<ItemProps> props)
    : parent_(std::move(parent)), props_(std::move(props)) {
    if (!parent_) ReportPrecondition("parent", __LINE__);
    if (!props_) ReportPrecondition("ItemPropsPtr.get()", __LINE__);
    // This hold comes on top of the guard in LockProps and outlasts it: the node stays locked
    // until the destructor runs.
    if (parent_) parent_->Lock().Lock();
}

NodeProps::~NodeProps() {
    // The element goes before the lock that guards it.
    props_.reset();
    if (parent_) parent_->Lock().Unlock();
}

// Null means a null node, a deleted one or an item without properties. Otherwise the caller owns
// the node's lock along with the result, so the result should be dropped before anything that
// locks the parent.
std::unique_ptr<NodeProps> LockProps(const std::shared_ptr<Node>& node) {
    if (!node) return nullptr;
    MutexGuard guard(node->Lock());
    Item* item = node->GetItem();
    if (!item) return nullptr;
    std::unique_ptr<ItemProps> props = item->GetProps();
    if (!props) return nullptr;
    return std::make_unique<NodeProps>(node, std::move(props));
}

// ---- names -----------------------------------------------------------------------------------

void SplitFirst(const std::u16string& path, std::u16string& component, std::u16string& rest) {
    // "a\b\c" gives "a" and "b\c". Both "a" and "a\" give "a" and an empty rest, which is why a
    // trailing backslash goes unnoticed, while "\a" gives an empty component and "a".
    const size_t at = path.find(u'\\');
    if (at == std::u16string::npos) {
        component = path;
        rest.clear();
        return;
    }
    // Copy first: path may be rest itself.
    std::u16string after = path.substr(at + 1);
    component = path.substr(0, at);
    rest = std::move(after);
}

std::u16string MakeChildId(ItemSort sort, const std::u16string& name) {
    if (sort != KEY && sort != VALUE) ReportPrecondition("sort == KEY || sort == VALUE", __LINE__);
    // The prefix keeps a key and a value of the same name apart in one map: "kRun" and "vRun".
    return (sort == KEY ? u"k" : u"v") + name;
}

// ---- node operations -------------------------------------------------------------------------

Error GetNode(NodeIterator& it, std::shared_ptr<Node>& child) {
    const std::shared_ptr<Node>& parent = it.Parent();
    if (!parent) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
    MutexGuard guard(parent->Lock());
    if (!parent->GetItem())
        return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
    std::shared_ptr<Node> held;
    // Looked up into a local first, so that child stays as it was if the entry turns out to be
    // deleted.
    Error error = HoldChild(parent, it.Items(), held);
    if (!error.IsSuccess()) return error;
    bool deleted = false;
    {
        MutexGuard childGuard(held->Lock());
        // A cached node may have lost its item and live on through old handles; HoldChild hands it
        // out without looking, so the check is made here.
        deleted = held->GetItem() == nullptr;
    }
    if (deleted)
        return MakeRegistryError(RegistryErrorCode::DeletedIteratorEntry, ERROR_LOCATION());
    child = std::move(held);
    return {};
}

Error TryHoldChild(const std::shared_ptr<Node>& node, ItemSort sort, const std::u16string& name,
                   std::shared_ptr<Node>& child, bool& existed, uint32_t levels) {
    if (!node) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
    // Held over both the search and the creation. If it were released between them, two callers
    // could each miss the entry and create it twice. On failure child and existed keep their
    // values.
    MutexGuard guard(node->Lock());
    Item* item = node->GetItem();
    if (!item) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
    const std::u16string wanted = MakeChildId(sort, name);
    std::unique_ptr<ItemIterator> items = item->GetIterator();
    if (!items) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());

    // The wanted id is upper-cased once for the whole walk.
    const std::u16string upperWanted = Upper(wanted);
    for (; items->IsValid(); items->Next()) {
        // Entries of the other sort are passed over before any name is upper-cased.
        if (items->GetSort() != sort) continue;
        if (Upper(MakeChildId(sort, items->GetName())) != upperWanted) continue;
        Error error = HoldChild(node, *items, child);
        if (error.IsSuccess()) existed = true;
        return error;
    }

    if (sort == KEY) {
        // Asked just before a key is created; an existing key was returned above and needs no
        // check.
        Error refused = item->CheckNesting(levels);
        if (!refused.IsSuccess()) return refused;
    }
    std::unique_ptr<Item> created;
    Error error = item->CreateSubitem(sort, name, created);
    if (!error.IsSuccess()) return error;
    std::shared_ptr<Node> made = Node::Make(name, node, std::move(created));
    node->AddChild(wanted, made);
    child = std::move(made);
    existed = false;
    return {};
}

// Works in a fixed order: ask whether the entry may go, discard the nodes below it, then remove
// its storage. The callers flush the parent afterwards.
Error Delete(NodeIterator& it) {
    const std::shared_ptr<Node>& parent = it.Parent();
    if (!parent) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
    MutexGuard guard(parent->Lock());
    if (!parent->GetItem())
        return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
    ItemIterator& items = it.Items();
    // Asked first: a refusal must leave every handle below the entry working.
    Error refused = items.CheckDelete();
    if (!refused.IsSuccess()) return refused;
    // Without a live node for the entry there is none further down either, since each node keeps
    // its parent alive; then there is nothing to discard.
    std::shared_ptr<Node> child = parent->GetChild(MakeChildId(items.GetSort(), items.GetName()));
    if (child) {
        bool deleted = false;
        {
            MutexGuard childGuard(child->Lock());
            deleted = child->GetItem() == nullptr;
        }
        if (deleted) return MakeRegistryError(RegistryErrorCode::DeletedItems, ERROR_LOCATION());
        // Handles below the entry must fail before its storage goes away.
        child->DiscardItems();
    }
    return items.Delete();
}

// A null or deleted node gives success without a write, so success alone does not prove that the
// node still exists.
Error FlushNode(const std::shared_ptr<Node>& node) {
    if (!node) return {};
    MutexGuard guard(node->Lock());
    Item* item = node->GetItem();
    return item ? item->Flush() : Error();
}

void MadeEntry::Note(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& child,
                     bool existed) {
    // Keeps the first new entry, which is the topmost one. For "a\b\c" with "a" present that is
    // "b"; "c" lies below it and goes when "b" is taken back.
    if (existed || made_) return;
    parent_ = parent;
    made_ = child;
}

// Hands back the error it was given, whether or not there was anything to undo, so callers can
// return or test the result directly.
Error MadeEntry::UndoOn(Error error) {
    if (error.IsSuccess() || !made_) return error;
    // The parent's lock before the child's, as everywhere else.
    MutexGuard guard(parent_->Lock());
    {
        MutexGuard childGuard(made_->Lock());
        // Has to come before DiscardItems, which leaves the node without the item to call.
        if (Item* item = made_->GetItem()) item->UndoCreate();
    }
    made_->DiscardItems();
    made_.reset();
    parent_.reset();
    return error;
}

Error HoldKeyPath(const std::shared_ptr<Node>& node, const std::u16string* path,
                  std::shared_ptr<Node>& key, MadeEntry& made) {
    if (!path) {
        // A null path means the node itself, unlike an empty path, which names a subkey with an
        // empty name.
        key = node;
        return {};
    }
    // A trailing backslash adds no component; an empty path or a doubled backslash names a key
    // with an empty name.
    std::vector<std::u16string> components;
    std::u16string rest = *path;
    do {
        std::u16string component;
        SplitFirst(rest, component, rest);
        components.push_back(std::move(component));
    } while (!rest.empty());

    std::shared_ptr<Node> current = node;
    for (size_t i = 0; i < components.size(); ++i) {
        std::shared_ptr<Node> child;
        bool existed = false;
        // Counts this key and those still to follow. For "a\b\c" the calls get 3, 2 and 1, so the
        // nesting check at the first missing key already covers the whole remaining path.
        const auto levels = static_cast<uint32_t>(components.size() - i);
        Error error = TryHoldChild(current, KEY, components[i], child, existed, levels);
        // Keys made before the failing one are not removed here; made still holds the topmost, and
        // the caller takes it back with UndoOn.
        if (!error.IsSuccess()) return error;
        made.Note(current, child, existed);
        current = std::move(child);
    }
    key = std::move(current);
    return {};
}

// Walks one component per round and returns a cursor standing on the last one, which can serve
// GetNode as well as Delete. Null covers a missing entry, a deleted key on the way and a value
// name with a further component after a backslash.
std::unique_ptr<NodeIterator> FindEntry(const std::shared_ptr<Node>& node, ItemSort sort,
                                        const std::u16string& path) {
    std::shared_ptr<Node> current = node;
    std::u16string component;
    std::u16string rest = path;
    for (;;) {
        SplitFirst(rest, component, rest);
        if (component.empty()) ReportPrecondition("!name.empty()", __LINE__);
        // Value names never contain a path.
        if (!rest.empty() && sort == VALUE) return nullptr;

        std::unique_ptr<NodeIterator> it = NodeIterator::Make(current);
        if (!it) return nullptr;
        const ItemSort wanted = rest.empty() ? sort : KEY;
        const std::u16string upperComponent = Upper(component);
        while (it->IsValid() && (it->GetSort() != wanted || Upper(it->GetName()) != upperComponent))
            it->Next();
        if (!it->IsValid()) return nullptr;
        if (rest.empty()) return it;

        std::shared_ptr<Node> next;
        // The cursor of this level ends with the round. The node taken from it keeps the levels
        // above alive through its parent links.
        if (!GetNode(*it, next).IsSuccess()) return nullptr;
        current = std::move(next);
    }
}

// ---- key handle ------------------------------------------------------------------------------

RegKeyImpl::RegKeyImpl(std::shared_ptr<Node> node) : node_(std::move(node)) {
    if (!node_) ReportPrecondition("NodePtr", __LINE__);
}

std::u16string RegKeyImpl::GetName() {
    return node_ ? node_->Name() : std::u16string();
}

// Null when the key is deleted. A key without values gives an iterator that is invalid from the
// start.
std::unique_ptr<RegKey::ValueIterator> RegKeyImpl::GetValueIterator() {
    std::unique_ptr<NodeIterator> it = NodeIterator::Make(node_);
    if (!it) return nullptr;
    SkipToSort(*it, VALUE);
    return std::make_unique<ValueIteratorImpl>(std::move(it));
}

std::unique_ptr<RegKey::KeyIterator> RegKeyImpl::GetKeyIterator() {
    std::unique_ptr<NodeIterator> it = NodeIterator::Make(node_);
    if (!it) return nullptr;
    SkipToSort(*it, KEY);
    return std::make_unique<KeyIteratorImpl>(std::move(it));
}

Error RegKeyImpl::CreateValue(const char16_t* name, std::unique_ptr<RegValue>& value) {
    // A new value is stored as an empty text; one that exists keeps what it holds.
    std::shared_ptr<Node> child;
    Error error = HoldValue(node_, nullptr, NameArgument(name), child, ERROR_LOCATION(),
                            [](ItemProps& props) {
                                props.SetAttribute(u"type", u"TString");
                                props.SetText(std::u16string());
                            });
    if (!error.IsSuccess()) return error;
    // Reached after the write has succeeded, so a failure leaves the caller's value untouched.
    value = std::make_unique<RegValueImpl>(std::move(child));
    return {};
}

// Sets a value's properties without handing out a handle: the node is let go on return and the
// error alone remains. A null path means this key, otherwise missing keys on the path are made.
Error RegKeyImpl::StoreValue(const std::u16string* path, const std::u16string& name,
                             const std::function<void(ItemProps&)>& store) {
    std::shared_ptr<Node> child;
    return HoldValue(node_, path, name, child, ERROR_LOCATION(), nullptr, store);
}

Error RegKeyImpl::OpenValue(const char16_t* name, std::unique_ptr<RegValue>& value) {
    const std::u16string wanted = NameArgument(name);
    std::unique_ptr<NodeIterator> it = FindEntry(node_, VALUE, wanted);
    // A deleted key also gives null here, so it is reported as a value that was not found.
    if (!it)
        return MakeValueError(RegistryErrorCode::ValueNotFound, wanted.c_str(), ERROR_LOCATION());
    std::shared_ptr<Node> child;
    Error error = Registry::GetNode(*it, child);
    if (!error.IsSuccess()) return error;
    value = std::make_unique<RegValueImpl>(std::move(child));
    return {};
}

Error RegKeyImpl::DeleteValue(const char16_t* name) {
    const std::u16string wanted = NameArgument(name);
    std::unique_ptr<NodeIterator> it = FindEntry(node_, VALUE, wanted);
    if (!it)
        return MakeValueError(RegistryErrorCode::ValueNotFound, wanted.c_str(), ERROR_LOCATION());
    // The key's lock before the value's, as everywhere else.
    MutexGuard guard(it->Parent()->Lock());
    std::shared_ptr<Node> child;
    Error error = Registry::GetNode(*it, child);
    if (!error.IsSuccess()) return error;
    // The temporary gives the value's lock back before Delete runs. A value whose properties
    // cannot be had is refused here and stays.
    if (!LockProps(child))
        return MakeValueError(RegistryErrorCode::ValueReadFailed, wanted.c_str(), ERROR_LOCATION());
    error = Delete(*it);
    if (!error.IsSuccess()) return error;
    // The key is still locked, so the check, the deletion and this write form one step for others
    // that take its lock.
    return FlushNode(it->Parent());
}

// Keys already on the path are opened, so a path that exists in full gives its last key. The last
// argument has no effect here.
Error RegKeyImpl::CreateSubkey(const char16_t* path, std::unique_ptr<RegKey>& key, bool) {
    const std::u16string wanted = NameArgument(path);
    MadeEntry made;
    std::shared_ptr<Node> current;
    Error error = HoldKeyPath(node_, &wanted, current, made);
    // Every key made here lies in the hive of the last one.
    if (error.IsSuccess()) error = FlushNode(current);
    // Serves two failures: a path that broke off halfway and a write that did not succeed. In both
    // cases key is left as it was.
    if (!made.UndoOn(error).IsSuccess()) return error;
    key = std::make_unique<RegKeyImpl>(std::move(current));
    return {};
}

// The path may lead several levels down. The error for a missing key names the whole path, not the
// component at which the search stopped.
Error RegKeyImpl::OpenSubkey(const char16_t* path, std::unique_ptr<RegKey>& key) {
    const std::u16string wanted = NameArgument(path);
    std::unique_ptr<NodeIterator> it = FindEntry(node_, KEY, wanted);
    if (!it)
        return MakeKeyError(RegistryErrorCode::SubkeyNotFound, wanted.c_str(), ERROR_LOCATION());
    std::shared_ptr<Node> child;
    Error error = Registry::GetNode(*it, child);
    if (!error.IsSuccess()) return error;
    key = std::make_unique<RegKeyImpl>(std::move(child));
    return {};
}

Error RegKeyImpl::DeleteSubkey(const char16_t* path) {
    const std::u16string wanted = NameArgument(path);
    std::unique_ptr<NodeIterator> it = FindEntry(node_, KEY, wanted);
    if (!it)
        return MakeKeyError(RegistryErrorCode::SubkeyNotFound, wanted.c_str(), ERROR_LOCATION());
    Error error = Delete(*it);
    if (!error.IsSuccess()) return error;
    // The key flushed is the one directly above the deleted key: for "a\b" that is "a", not the
    // key this handle stands for.
    return FlushNode(it->Parent());
}

Error RegKeyImpl::DeleteSubkeyTree(const char16_t* path) {
    // Both deletions are one operation, since Delete already discards the whole branch of nodes
    // below the key.
    return DeleteSubkey(path);
}

// ---- value handle ----------------------------------------------------------------------------

RegValueImpl::RegValueImpl(std::shared_ptr<Node> node) : node_(std::move(node)) {
    if (!node_) ReportPrecondition("NodePtr", __LINE__);
}

std::u16string RegValueImpl::GetName() {
    // A handle made on a null node was reported by the constructor and answers with an empty name.
    return node_ ? node_->Name() : std::u16string();
}

}  // namespace Common::Registry
