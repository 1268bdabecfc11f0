#pragma once

// The engine behind the key and value handles: a tree of nodes, one per stored entry that is in
// use, each owning the Item that stands for the entry in storage. Items say how entries are
// listed, opened, created and deleted (memory levels, mount directories, hive files and their
// elements); the engine adds lookup by name, the cache that keeps one live node per entry, and
// the invalidation of every handle below a deleted entry.
//
// Nodes are owned through shared references: a handle holds its node, every node holds its
// parent, so a registry instance lives while any handle into it lives and ends with its root.
// Each node has its own recursive mutex; operations take a node's lock before its
// descendants'.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/thread.h"
#include "registry/reg_key.h"

namespace Common::Registry {

// Every entry below a key is a subkey or a value.
enum ItemSort : uint32_t {
    KEY = 0,
    VALUE = 1,
};

class Item;

// The attributes and text of a value's stored form.
class ItemProps {
  public:
    virtual ~ItemProps() = default;
    ItemProps(const ItemProps&) = delete;
    ItemProps& operator=(const ItemProps&) = delete;

    // The attribute's value, or an empty text when it is absent.
    virtual std::u16string GetAttribute(const std::u16string& name) = 0;
    // Inserts or replaces the attribute (marking the storage modified). Returns nothing.
    virtual void SetAttribute(const std::u16string& name, const std::u16string& value) = 0;
    // The first text run, or an empty text when there is none.
    virtual std::u16string GetText() = 0;
    // Replaces the first text run (marking the storage modified). Returns nothing.
    virtual void SetText(const std::u16string& text) = 0;

  protected:
    ItemProps() = default;
};

// A cursor over the entries of one item, in storage order.
class ItemIterator {
  public:
    virtual ~ItemIterator() = default;
    ItemIterator(const ItemIterator&) = delete;
    ItemIterator& operator=(const ItemIterator&) = delete;

    // Moves to the next entry. Returns nothing.
    virtual void Next() = 0;
    // True while the cursor stands on an entry.
    virtual bool IsValid() = 0;
    // The current entry's name as stored.
    virtual std::u16string GetName() = 0;
    // KEY or VALUE for the current entry.
    virtual ItemSort GetSort() = 0;
    // Makes the current entry's item into item; the storage's error with item unchanged.
    virtual Error Open(std::unique_ptr<Item>& item) = 0;
    // Deletes the current entry with everything below it from storage; the storage's error.
    virtual Error Delete() = 0;
    // Whether the storage refuses to delete the current entry, asked before anything changes:
    // the refusal Delete would give, or success.
    virtual Error CheckDelete() { return {}; }

  protected:
    ItemIterator() = default;
};

// One stored entry.
class Item {
  public:
    // Writes back what is still unwritten (hive files), silently: no caller is left to tell.
    // Never throws.
    virtual ~Item() = default;
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;

    // A cursor on the entry's first child, or null when it has none to list.
    virtual std::unique_ptr<ItemIterator> GetIterator() = 0;
    // The entry's attributes and text, or null for entries without them.
    virtual std::unique_ptr<ItemProps> GetProps() = 0;
    // Marks the item so that its destruction stores nothing. Returns nothing.
    virtual void MarkDeleted() = 0;
    // Writes what was changed in the entry's storage and is not written yet (a hive file); the
    // write's error, the change then staying in memory. Success for storage kept in memory.
    virtual Error Flush() { return {}; }
    // Whether the storage can hold levels more keys nested below this entry (a value in the
    // deepest one included); the refusal CreateSubitem would give on the way, or success.
    virtual Error CheckNesting(uint32_t /*levels*/) { return {}; }
    // Creates a child entry of the sort and name in storage and makes its item into item; the
    // storage's refusal with item unchanged.
    virtual Error CreateSubitem(ItemSort sort, const std::u16string& name,
                                std::unique_ptr<Item>& item) = 0;
    // Takes back the entry CreateSubitem made as this item, when the call that made it fails:
    // the storage loses it with everything below it, unwritten, and counts as unchanged again
    // when it was before. The item then stands for nothing. Returns nothing.
    virtual void UndoCreate() {}

  protected:
    Item() = default;
};

class Node : public std::enable_shared_from_this<Node> {
  public:
    // A new node on the item (a null item is reported through the assertion handler and gives
    // a deleted node); parent is empty for the root of an instance.
    static std::shared_ptr<Node> Make(std::u16string name, std::shared_ptr<Node> parent,
                                      std::unique_ptr<Item> item);
    // Destroys the item first (a hive file is written then), then lets go of the parent.
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // The entry's name ("root" for the root of an instance).
    const std::u16string& Name() const noexcept { return name_; }
    // The node's recursive lock.
    Mutex& Lock() noexcept { return lock_; }
    // The node's item, or null once the entry has been deleted; read with the lock held.
    Item* GetItem() noexcept { return item_.get(); }

    // The live node cached under the child id (which may have been deleted), or null.
    std::shared_ptr<Node> GetChild(const std::u16string& id);
    // Caches child under the id, replacing a dead or deleted one (a live one is reported
    // through the assertion handler). Returns nothing.
    void AddChild(const std::u16string& id, const std::shared_ptr<Node>& child);
    // Marks this node's item and those of every live descendant deleted and destroys them, so
    // every handle below here fails from now on. Returns nothing.
    void DiscardItems();

  private:
    Node(std::u16string name, std::shared_ptr<Node> parent, std::unique_ptr<Item> item);

    std::u16string name_;
    std::shared_ptr<Node> parent_;
    std::map<std::u16string, std::weak_ptr<Node>> children_;
    Mutex lock_;
    std::unique_ptr<Item> item_;
};

// A cursor over one node's entries. Every operation takes the node's lock; once the node's
// item is gone the cursor stands on nothing.
class NodeIterator {
  public:
    // A cursor on the first entry of the node, or null when its item is gone or lists nothing.
    static std::unique_ptr<NodeIterator> Make(const std::shared_ptr<Node>& node);
    NodeIterator(std::shared_ptr<Node> parent, std::unique_ptr<ItemIterator> items);
    NodeIterator(const NodeIterator&) = delete;
    NodeIterator& operator=(const NodeIterator&) = delete;

    // Moves to the next entry; nothing once the item is gone. Returns nothing.
    void Next();
    // True while the cursor stands on an entry of a live item.
    bool IsValid();
    // The current entry's sort (KEY once the item is gone).
    ItemSort GetSort();
    // The current entry's stored name (empty once the item is gone).
    std::u16string GetName();

    // The node whose entries are listed.
    const std::shared_ptr<Node>& Parent() const noexcept { return parent_; }
    // The item's own cursor; used with the parent's lock held.
    ItemIterator& Items() noexcept { return *items_; }

  private:
    std::shared_ptr<Node> parent_;
    std::unique_ptr<ItemIterator> items_;
};

// A value's attributes and text, with the value node's lock held for the holder's life.
class NodeProps {
  public:
    NodeProps(std::shared_ptr<Node> parent, std::unique_ptr<ItemProps> props);
    ~NodeProps();
    NodeProps(const NodeProps&) = delete;
    NodeProps& operator=(const NodeProps&) = delete;

    // The element's properties.
    ItemProps* operator->() noexcept { return props_.get(); }
    ItemProps& operator*() noexcept { return *props_; }

  private:
    std::shared_ptr<Node> parent_;
    std::unique_ptr<ItemProps> props_;
};

// Splits path at its first backslash: the part before it into component, the part after it
// into rest (empty without a backslash). Returns nothing.
void SplitFirst(const std::u16string& path, std::u16string& component, std::u16string& rest);
// The child id of an entry: "k" (KEY) or "v" (VALUE) and the name as stored.
std::u16string MakeChildId(ItemSort sort, const std::u16string& name);

// The node of the entry the cursor stands on: the cached one, or a new one on the opened item;
// 0xBE0064 when the listed node's item is gone, 0xBE0065 when the entry's node was deleted.
Error GetNode(NodeIterator& it, std::shared_ptr<Node>& child);
// Opens the entry of the sort whose name equals name without regard to case, or creates it
// (under the caller's spelling); existed tells which. levels is how many keys the caller is to
// nest from here (this one included): a creation the storage cannot hold that deep is refused
// before anything is made. 0xBE0064 when the node's item is gone; the storage's error when
// neither works.
Error TryHoldChild(const std::shared_ptr<Node>& node, ItemSort sort, const std::u16string& name,
                   std::shared_ptr<Node>& child, bool& existed, uint32_t levels = 1);
// Writes what is unwritten in the storage of the node's entry (Item::Flush); the write's error,
// success when the node's item is gone.
Error FlushNode(const std::shared_ptr<Node>& node);

// The first entry a call made on its way (every later one lies below it), so that a failed call
// leaves nothing it made: Undo takes it back from storage unwritten and invalidates its nodes.
class MadeEntry {
  public:
    // Notes child as made below parent unless it existed or an earlier one was noted. Returns
    // nothing.
    void Note(const std::shared_ptr<Node>& parent, const std::shared_ptr<Node>& child,
              bool existed);
    // Takes back the noted entry, if any, when error is a failure; returns error.
    Error UndoOn(Error error);

  private:
    std::shared_ptr<Node> parent_;
    std::shared_ptr<Node> made_;
};

// Opens or creates the key at the backslash path below node (null path: node itself), noting
// the first key made in made; the error of the first component that can be neither found nor
// created (a path nested deeper than the storage can hold is refused before anything is made).
// Nothing is written.
Error HoldKeyPath(const std::shared_ptr<Node>& node, const std::u16string* path,
                  std::shared_ptr<Node>& key, MadeEntry& made);
// Deletes the entry the cursor stands on with everything below it, invalidating the live
// nodes of the subtree; 0xBE0064 when the listed node's or the entry's node's item is gone. A
// deletion the storage refuses changes nothing: no handle is invalidated.
Error Delete(NodeIterator& it);
// A cursor on the entry of the sort at the backslash path below node, or null when there is
// none (the first match without regard to case wins at each level).
std::unique_ptr<NodeIterator> FindEntry(const std::shared_ptr<Node>& node, ItemSort sort,
                                        const std::u16string& path);
// The node's properties with its lock held, or null when its item is gone or has none.
std::unique_ptr<NodeProps> LockProps(const std::shared_ptr<Node>& node);

// The key handle: a shared reference to the key's node.
class RegKeyImpl final : public RegKey {
  public:
    // A handle on node (a null node is reported through the assertion handler).
    explicit RegKeyImpl(std::shared_ptr<Node> node);

    std::u16string GetName() override;
    std::unique_ptr<ValueIterator> GetValueIterator() override;
    std::unique_ptr<KeyIterator> GetKeyIterator() override;
    Error CreateValue(const char16_t* name, std::unique_ptr<RegValue>& value) override;
    Error OpenValue(const char16_t* name, std::unique_ptr<RegValue>& value) override;
    Error DeleteValue(const char16_t* name) override;
    Error CreateSubkey(const char16_t* path, std::unique_ptr<RegKey>& key, bool option) override;
    Error OpenSubkey(const char16_t* path, std::unique_ptr<RegKey>& key) override;
    Error DeleteSubkey(const char16_t* path) override;
    Error DeleteSubkeyTree(const char16_t* path) override;

    // Opens or creates the key at the path below this key (null: this key) and the value of that
    // name in it, lets store set the value's properties, and writes the hive file once for all
    // of it, so the value reaches the disk with its data or not at all. 0xBE0062 when the value's
    // properties are gone, else the error of the first failing step; a failure leaves no key or
    // value this call made, in memory or on disk.
    Error StoreValue(const std::u16string* path, const std::u16string& name,
                     const std::function<void(ItemProps&)>& store);

    // The key's node.
    const std::shared_ptr<Node>& GetNode() const noexcept { return node_; }

  private:
    std::shared_ptr<Node> node_;
};

// The value handle: a shared reference to the value's node, whose properties hold the data.
class RegValueImpl : public RegValue {
  public:
    // A handle on node (a null node is reported through the assertion handler).
    explicit RegValueImpl(std::shared_ptr<Node> node);

    Error GetValue(RegistryValueVariant& data, bool option) override;
    Error SetValue(const RegistryValueVariant& data, bool option) override;
    std::u16string GetName() override;

    // The value's node.
    const std::shared_ptr<Node>& GetNode() const noexcept { return node_; }

  private:
    std::shared_ptr<Node> node_;
};

}  // namespace Common::Registry
