// The drag side of TPexTreeList: how a press becomes a drag of nodes, and
// the list as data object, drop source and drop target.
#include <unistd.h>

#include <cstring>
#include <map>

#include "Platform/Base/Exceptions.h"
#include "Platform/Vcl/Messages.h"
#include "uPexTreeList.h"

using namespace Platform;

namespace {

// Tokens count up and are never handed out twice, so that a token left in
// drag data after its list went names nothing.
struct TTokenTable {
    std::map<uint32_t, TPexTreeList*> Lists;
    uint32_t Next = 1;
};

TTokenTable& Tokens() {
    static TTokenTable table;
    return table;
}

constexpr const char* kUrlFormat = "UniformResourceLocator";
constexpr const char* kUrlFormatW = "UniformResourceLocatorW";

TClipFormat ObjectFormat() {
    static const TClipFormat f = RegisterClipboardFormat(kTreeListDragFormat);
    return f;
}

TFormatEtc Entry(TClipFormat f) {
    TFormatEtc e;
    e.cfFormat = f;
    return e;
}

uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The list the data's own format names: only a live list, and only when
// the data says it comes from this process.
TPexTreeList* ReadSourceList(IDataObject* Data) {
    TStgMedium medium;
    if (Data->GetData(Entry(ObjectFormat()), medium) != S_OK) return nullptr;
    TPexTreeList* list = nullptr;
    if (medium.hGlobal.size() >= kTreeListDragDataSize &&
        Read32(medium.hGlobal.data() + 4) == static_cast<uint32_t>(getpid()))
        list = FindTreeListByToken(Read32(medium.hGlobal.data()));
    ReleaseStgMedium(medium);
    return list;
}

} // namespace

TObject* PexDropFilesSource() {
    static TObject files;
    return &files;
}

TObject* PexDropUrlSource() {
    static TObject url;
    return &url;
}

uint32_t TPexTreeList::RegisterToken(TPexTreeList* List) {
    TTokenTable& t = Tokens();
    const uint32_t token = t.Next++;
    t.Lists[token] = List;
    return token;
}

void TPexTreeList::UnregisterToken(uint32_t Token) {
    Tokens().Lists.erase(Token);
}

TPexTreeList* FindTreeListByToken(uint32_t Token) {
    const TTokenTable& t = Tokens();
    auto it = t.Lists.find(Token);
    return it == t.Lists.end() ? nullptr : it->second;
}

// --- Drag source --------------------------------------------------------------------------------

bool TPexTreeList::HasDragFiles(std::vector<std::string>* Files) {
    std::vector<std::string> names;
    if (OnDragToBrowser) OnDragToBrowser(this, names);
    const bool any = !names.empty();
    if (Files) *Files = std::move(names);
    return any;
}

void TPexTreeList::StartDrag() {
    uint32_t effect = DROPEFFECT_NONE;
    try {
        DoDragDrop(this, this, this, DROPEFFECT_MOVE | DROPEFFECT_COPY, effect);
    } catch (...) {
        ClearDropIndicator();
        throw;
    }
    ClearDropIndicator();
    // Qt's drag loop ate the release: the press ends here.
    FDragState = 0;
    if (MouseCapture()) SetMouseCapture(false);
    EndPress();
}

void TPexTreeList::ClearDropIndicator() {
    FDropIndicator = odeNone;
    Invalidate();
}

HRESULT TPexTreeList::GetData(const TFormatEtc& Format, TStgMedium& Medium) {
    Medium = TStgMedium();
    if (Format.cfFormat == ObjectFormat() && Format.dwAspect == DVASPECT_CONTENT &&
        (Format.tymed & TYMED_HGLOBAL)) {
        Medium.tymed = TYMED_HGLOBAL;
        Medium.hGlobal.assign(kTreeListDragDataSize, 0);
        const uint32_t values[2] = {FDragToken, static_cast<uint32_t>(getpid())};
        for (int v = 0; v < 2; ++v)
            for (int i = 0; i < 4; ++i)
                Medium.hGlobal[static_cast<size_t>(v * 4 + i)] = static_cast<uint8_t>(values[v] >> (8 * i));
        return S_OK;
    }
    if (Format.cfFormat == CF_HDROP && Format.dwAspect == DVASPECT_CONTENT && Format.tymed == TYMED_HGLOBAL) {
        std::vector<std::string> files;
        if (!HasDragFiles(&files)) return E_UNEXPECTED;
        Medium.tymed = TYMED_HGLOBAL;
        Medium.hGlobal = MakeDropFiles(files);
        return S_OK;
    }
    return DV_E_FORMATETC;
}

HRESULT TPexTreeList::GetDataHere(const TFormatEtc&, TStgMedium&) {
    return E_NOTIMPL;
}

HRESULT TPexTreeList::QueryGetData(const TFormatEtc& Format) {
    if (Format.dwAspect != DVASPECT_CONTENT || !(Format.tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
    if (Format.cfFormat == ObjectFormat()) return S_OK;
    if (Format.cfFormat == CF_HDROP && HasDragFiles()) return S_OK;
    return DV_E_FORMATETC;
}

HRESULT TPexTreeList::GetCanonicalFormatEtc(const TFormatEtc&, TFormatEtc&) {
    return DATA_S_SAMEFORMATETC;
}

HRESULT TPexTreeList::SetData(const TFormatEtc&, TStgMedium&, bool) {
    return E_NOTIMPL;
}

HRESULT TPexTreeList::EnumFormatEtc(uint32_t Direction, std::unique_ptr<IEnumFORMATETC>& Out) {
    if (Direction == DATADIR_SET) return E_NOTIMPL;
    if (Direction != DATADIR_GET) return E_INVALIDARG;
    std::vector<TFormatEtc> formats{Entry(ObjectFormat())};
    if (HasDragFiles()) formats.push_back(Entry(CF_HDROP));
    Out = std::make_unique<TFormatEnumerator>(std::move(formats));
    return S_OK;
}

HRESULT TPexTreeList::DAdvise() {
    return OLE_E_ADVISENOTSUPPORTED;
}

HRESULT TPexTreeList::DUnadvise() {
    return OLE_E_ADVISENOTSUPPORTED;
}

HRESULT TPexTreeList::EnumDAdvise(void** Out) {
    if (Out) *Out = nullptr;
    return OLE_E_ADVISENOTSUPPORTED;
}

HRESULT TPexTreeList::QueryContinueDrag(bool EscapePressed, uint32_t KeyState) {
    if (EscapePressed) return DRAGDROP_S_CANCEL;
    if (!(KeyState & MK_LBUTTON)) return DRAGDROP_S_DROP;
    return S_OK;
}

HRESULT TPexTreeList::GiveFeedback(uint32_t) {
    return DRAGDROP_S_USEDEFAULTCURSORS;
}

// --- Drop target --------------------------------------------------------------------------------

bool TPexTreeList::CanAcceptData(IDataObject* Data, TObject*& Kind) {
    Kind = nullptr;
    if (!Data) return false;
    std::unique_ptr<IEnumFORMATETC> formats;
    if (Data->EnumFormatEtc(DATADIR_GET, formats) != S_OK || !formats) return false;
    const TClipFormat url = RegisterClipboardFormat(kUrlFormat);
    const TClipFormat urlW = RegisterClipboardFormat(kUrlFormatW);
    TFormatEtc f;
    uint32_t fetched = 0;
    while (formats->Next(1, &f, &fetched) == S_OK && fetched == 1) {
        if (f.cfFormat == ObjectFormat()) {
            if (!OnCheckDropSource) continue;
            TPexTreeList* source = ReadSourceList(Data);
            if (!source) continue; // another process, or a list that is gone
            Kind = source;
            bool accept = false;
            OnCheckDropSource(this, Kind, accept);
            return accept;
        }
        if (f.cfFormat == CF_HDROP) {
            if (!OnDropFiles) continue;
            Kind = PexDropFilesSource();
            bool accept = true;
            if (OnCheckDropSource) OnCheckDropSource(this, Kind, accept);
            return accept;
        }
        if (f.cfFormat == url || f.cfFormat == urlW) {
            if (!OnDropUrl) continue;
            Kind = PexDropUrlSource();
            bool accept = true;
            if (OnCheckDropSource) OnCheckDropSource(this, Kind, accept);
            return accept;
        }
    }
    return false;
}

HRESULT TPexTreeList::DragEnter(IDataObject* Data, uint32_t, const TPoint&, uint32_t& Effect) {
    TObject* kind = nullptr;
    if (FEnableDropTarget && CanAcceptData(Data, kind)) {
        FDropKind = kind;
        Effect = DROPEFFECT_COPY;
        return S_OK;
    }
    FDropKind = nullptr;
    Effect = DROPEFFECT_NONE;
    return E_UNEXPECTED;
}

HRESULT TPexTreeList::DragOver(uint32_t, const TPoint& Pt, uint32_t& Effect) {
    if (!FEnableDropTarget) return S_OK;
    TPoint p = ScreenToClient(Pt);
    p.Y = std::max(0, std::min(p.Y, ClientHeight() - 1));
    BuildRows();
    int part = kHitNone;
    TPexTreeNode* target = nullptr;
    HitTest(p.X, p.Y, part, target);
    if (!target && !FRows.empty()) target = FRows.back();
    TOleDragEffect indicator = odeNone;
    if (target) {
        int top = 0;
        GetNodeTop(target, top);
        top -= FScrollY;
        // A point below the rows lies in the lower half of the last one.
        indicator = p.Y < top + target->Height() / 2 ? odeTop : odeBottom;
    }
    if (DragScroll(p.Y)) Effect |= DROPEFFECT_SCROLL;
    if (OnDropTargetOver) {
        const bool expanded = target && target->Expanded();
        OnDropTargetOver(this, target, FDropKind, Effect, indicator);
        if (target && target->Expanded() != expanded && target->GetChildCount() > 0) {
            TPexTreeNode* again = nullptr;
            HitTest(p.X, p.Y, part, again);
            if (again) target = again;
        }
    }
    if (target != FHotNode || indicator != FDropIndicator) {
        FHotNode = target;
        FDropIndicator = indicator;
        Invalidate();
    }
    return S_OK;
}

HRESULT TPexTreeList::DragLeave() {
    FDropIndicator = odeNone;
    FDropKind = nullptr;
    Invalidate();
    return S_OK;
}

HRESULT TPexTreeList::Drop(IDataObject* Data, uint32_t, const TPoint& Pt, uint32_t& Effect) {
    if (!Data) {
        Effect = DROPEFFECT_NONE;
        ClearDropIndicator();
        return S_OK;
    }
    TObject* kind = nullptr;
    if (!CanAcceptData(Data, kind)) {
        ClearDropIndicator();
        return S_OK;
    }
    const TPoint p = ScreenToClient(Pt);
    const TOleDragEffect indicator = FDropIndicator;
    FDropIndicator = odeNone;
    Invalidate();
    TPexTreeNode* target = FHotNode;
    // Each medium is released on every way out, a raising handler included
    // (TStgMedium frees its bytes itself); nothing raises out of the drop.
    try {
        if (auto* source = dynamic_cast<TPexTreeList*>(kind)) {
            TOleDragEffect effect = indicator;
            if (OnDropObject) OnDropObject(this, target, source, Effect, effect);
        } else {
            TStgMedium medium;
            std::vector<std::string> files;
            if (OnDropFiles && Data->GetData(Entry(CF_HDROP), medium) == S_OK &&
                ReadDropFiles(medium.hGlobal.data(), medium.hGlobal.size(), files) && !files.empty()) {
                ReleaseStgMedium(medium);
                OnDropFiles(this, files, p.X, p.Y, target, indicator);
            } else if (OnDropUrl) {
                ReleaseStgMedium(medium);
                std::string link;
                bool read = false;
                if (Data->GetData(Entry(RegisterClipboardFormat(kUrlFormat)), medium) == S_OK) {
                    link = ReadMediumText(medium, false);
                    read = true;
                } else if (Data->GetData(Entry(RegisterClipboardFormat(kUrlFormatW)), medium) == S_OK) {
                    link = ReadMediumText(medium, true);
                    read = true;
                }
                ReleaseStgMedium(medium);
                if (read) OnDropUrl(this, link, p.X, p.Y, target, indicator);
            }
        }
    } catch (...) {
        HandleControlException(std::current_exception());
    }
    FDropKind = nullptr;
    return S_OK;
}
