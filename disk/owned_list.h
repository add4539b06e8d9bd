// A singly linked list that owns its nodes and the objects they carry. The
// inventory of disks and the queue of dumps are its two instances. It keeps
// neither a count nor a tail pointer: the lists stay short, and every
// operation that needs either walks the chain.
#pragma once

template <class T>
class COwnedListNode {
  public:
    explicit COwnedListNode(T* payload) : m_pPayload(payload), m_pNext(nullptr) {}
    ~COwnedListNode() { delete DetachPayload(); }
    COwnedListNode(const COwnedListNode&) = delete;
    COwnedListNode& operator=(const COwnedListNode&) = delete;

    T* GetPayload() const { return m_pPayload; }
    COwnedListNode* GetNext() const { return m_pNext; }

    // Hands the payload over: the node no longer owns it.
    T* DetachPayload() {
        T* payload = m_pPayload;
        m_pPayload = nullptr;
        return payload;
    }

    // On the last node of a chain: `node` (when not null) loses any successor
    // and becomes this node's successor.
    void LinkAfter(COwnedListNode* node) {
        if (node) node->m_pNext = nullptr;
        m_pNext = node;
    }

    // On the next-to-last node: unlinks and returns the successor.
    COwnedListNode* UnlinkNext() {
        COwnedListNode* next = m_pNext;
        if (next) next->m_pNext = nullptr;
        m_pNext = nullptr;
        return next;
    }

  private:
    T* m_pPayload;
    COwnedListNode* m_pNext;
};

template <class T>
class COwnedList {
  public:
    using Node = COwnedListNode<T>;

    COwnedList() : m_pHead(nullptr) {}
    ~COwnedList() { RemoveAll(); }
    COwnedList(const COwnedList&) = delete;
    COwnedList& operator=(const COwnedList&) = delete;

    void AddTail(T* payload) {
        Node* node = new Node(payload);
        Node* tail = GetTail();
        if (tail)
            tail->LinkAfter(node);
        else
            m_pHead = node;
    }

    Node* GetHead() const { return m_pHead; }

    Node* GetTail() const {
        Node* node = m_pHead;
        if (!node) return nullptr;
        while (node->GetNext()) node = node->GetNext();
        return node;
    }

    Node* GetNext(const Node* node) const { return node ? node->GetNext() : nullptr; }

    int GetCount() const {
        int count = 0;
        for (Node* node = m_pHead; node; node = node->GetNext()) ++count;
        return count;
    }

    // Unlinks the first node; the caller owns it and its payload.
    Node* RemoveHead() {
        Node* head = m_pHead;
        if (head) {
            m_pHead = head->GetNext();
            head->LinkAfter(nullptr);
        }
        return head;
    }

    // Unlinks the last node; the caller owns it and its payload.
    Node* RemoveTail() {
        const int count = GetCount();
        if (count < 2) return RemoveHead();
        Node* node = m_pHead;
        for (int i = 0; i < count - 2; ++i) node = node->GetNext();
        return node->UnlinkNext();
    }

    bool DeleteTail() {
        Node* node = RemoveTail();
        if (!node) return false;
        delete node;
        return true;
    }

    // Deletes every node with its payload, the newest first.
    void RemoveAll() {
        while (Node* node = RemoveTail()) delete node;
    }

  private:
    Node* m_pHead;
};
