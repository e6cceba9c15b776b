#include "DragDrop.h"

#include <cstring>
#include <map>

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>
#include <QWidget>

#include "Platform/Base/Text.h"
#include "Platform/Vcl/Controls.h"
#include "Platform/Vcl/Messages.h"

namespace Platform {

namespace {

// Registered formats are numbered from here, as the system numbers them.
constexpr TClipFormat kFirstRegisteredFormat = 0xC000;
// Formats registered by name travel under this MIME prefix, never outside the process.
constexpr const char* kPrivateMimePrefix = "application/x-lodra-format.";
constexpr const char* kMozUrlMime = "text/x-moz-url";
constexpr const char* kUrlFormat = "UniformResourceLocator";
constexpr const char* kUrlFormatW = "UniformResourceLocatorW";
// Offsets of the DROPFILES header fields.
constexpr size_t kDropFilesWideOffset = 16;

struct TFormatTable {
    std::map<std::string, TClipFormat> ByName; // lower-case names
    std::vector<std::string> Names;            // by number - kFirstRegisteredFormat
};

TFormatTable& Formats() {
    static TFormatTable table;
    return table;
}

uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void Write32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t KeyStateOf(Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers) {
    uint32_t state = 0;
    if (buttons & Qt::LeftButton) state |= MK_LBUTTON;
    if (buttons & Qt::RightButton) state |= MK_RBUTTON;
    if (buttons & Qt::MiddleButton) state |= MK_MBUTTON;
    if (modifiers & Qt::ShiftModifier) state |= MK_SHIFT;
    if (modifiers & Qt::ControlModifier) state |= MK_CONTROL;
    return state;
}

std::vector<uint8_t> Bytes(const QByteArray& a) {
    return std::vector<uint8_t>(a.begin(), a.end());
}

// What a Qt drop offers, as a data object. Private formats are offered only
// when the drag comes from this process (Qt names its source then).
class TMimeDataObject : public IDataObject {
public:
    TMimeDataObject(const QMimeData* Mime, bool InProcess) : FMime(Mime), FInProcess(InProcess) {
        if (FInProcess) {
            for (const QString& type : FMime->formats()) {
                const std::string t = type.toStdString();
                if (t.rfind(kPrivateMimePrefix, 0) == 0)
                    Add(RegisterClipboardFormat(t.substr(std::strlen(kPrivateMimePrefix))));
            }
        }
        if (FMime->hasUrls()) {
            for (const QUrl& url : FMime->urls()) {
                if (url.isLocalFile())
                    FFiles.push_back(url.toLocalFile().toStdString());
                else if (FLink.empty() && url.isValid())
                    FLink = url.toString(QUrl::FullyEncoded).toStdString();
            }
        }
        if (!FFiles.empty()) Add(CF_HDROP);
        if (!FLink.empty()) {
            Add(RegisterClipboardFormat(kUrlFormat));
            Add(RegisterClipboardFormat(kUrlFormatW));
        }
    }

    HRESULT GetData(const TFormatEtc& Format, TStgMedium& Medium) override {
        Medium = TStgMedium();
        if (QueryGetData(Format) != S_OK) return DV_E_FORMATETC;
        Medium.tymed = TYMED_HGLOBAL;
        if (Format.cfFormat == CF_HDROP) {
            Medium.hGlobal = MakeDropFiles(FFiles);
        } else if (Format.cfFormat == RegisterClipboardFormat(kUrlFormat)) {
            Medium.hGlobal.assign(FLink.begin(), FLink.end());
            Medium.hGlobal.push_back(0);
        } else if (Format.cfFormat == RegisterClipboardFormat(kUrlFormatW)) {
            const std::string w = Utf8ToUtf16LEBytes(FLink, true);
            Medium.hGlobal.assign(w.begin(), w.end());
        } else {
            Medium.hGlobal =
                Bytes(FMime->data(QString::fromStdString(kPrivateMimePrefix + GetClipboardFormatName(Format.cfFormat))));
        }
        return S_OK;
    }
    HRESULT GetDataHere(const TFormatEtc&, TStgMedium&) override { return E_NOTIMPL; }
    HRESULT QueryGetData(const TFormatEtc& Format) override {
        if (Format.dwAspect != DVASPECT_CONTENT || !(Format.tymed & TYMED_HGLOBAL)) return DV_E_FORMATETC;
        for (const TFormatEtc& f : FFormats)
            if (f.cfFormat == Format.cfFormat) return S_OK;
        return DV_E_FORMATETC;
    }
    HRESULT GetCanonicalFormatEtc(const TFormatEtc&, TFormatEtc&) override { return DATA_S_SAMEFORMATETC; }
    HRESULT SetData(const TFormatEtc&, TStgMedium&, bool) override { return E_NOTIMPL; }
    HRESULT EnumFormatEtc(uint32_t Direction, std::unique_ptr<IEnumFORMATETC>& Out) override {
        if (Direction != DATADIR_GET) return E_NOTIMPL;
        Out = std::make_unique<TFormatEnumerator>(FFormats);
        return S_OK;
    }
    HRESULT DAdvise() override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT DUnadvise() override { return OLE_E_ADVISENOTSUPPORTED; }
    HRESULT EnumDAdvise(void** Out) override {
        if (Out) *Out = nullptr;
        return OLE_E_ADVISENOTSUPPORTED;
    }

private:
    void Add(TClipFormat f) {
        TFormatEtc e;
        e.cfFormat = f;
        FFormats.push_back(e);
    }
    const QMimeData* FMime;
    bool FInProcess;
    std::vector<TFormatEtc> FFormats;
    std::vector<std::string> FFiles;
    std::string FLink;
};

// Turns the drag events of one widget into the calls of its drop target.
class TDropBridge : public QObject {
public:
    TDropBridge(QWidget* Widget, IDropTarget* Target) : QObject(Widget), FWidget(Widget), FTarget(Target) {
        setObjectName(QStringLiteral("lodraDropBridge"));
    }
    void SetTarget(IDropTarget* Target) { FTarget = Target; }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override {
        if (Watched != FWidget) return false;
        switch (Event->type()) {
        case QEvent::DragEnter: {
            auto* e = static_cast<QDragEnterEvent*>(Event);
            FData = std::make_unique<TMimeDataObject>(e->mimeData(), e->source() != nullptr);
            uint32_t effect = static_cast<uint32_t>(e->possibleActions());
            const HRESULT hr = FTarget->DragEnter(FData.get(), KeyStateOf(e->buttons(), e->modifiers()),
                                                  Screen(e->position().toPoint()), effect);
            Answer(*e, hr == S_OK ? effect : DROPEFFECT_NONE);
            return true;
        }
        case QEvent::DragMove: {
            auto* e = static_cast<QDragMoveEvent*>(Event);
            uint32_t effect = static_cast<uint32_t>(e->possibleActions());
            FTarget->DragOver(KeyStateOf(e->buttons(), e->modifiers()), Screen(e->position().toPoint()), effect);
            Answer(*e, effect);
            return true;
        }
        case QEvent::DragLeave:
            FTarget->DragLeave();
            FData.reset();
            return true;
        case QEvent::Drop: {
            auto* e = static_cast<QDropEvent*>(Event);
            TMimeDataObject data(e->mimeData(), e->source() != nullptr);
            uint32_t effect = static_cast<uint32_t>(e->possibleActions());
            FTarget->Drop(&data, KeyStateOf(e->buttons(), e->modifiers()), Screen(e->position().toPoint()), effect);
            Answer(*e, effect);
            FData.reset();
            return true;
        }
        default:
            return false;
        }
    }

private:
    TPoint Screen(const QPoint& p) const {
        const QPoint s = FWidget->mapToGlobal(p);
        return TPoint(s.x(), s.y());
    }
    static void Answer(QDropEvent& e, uint32_t effect) {
        const auto action = static_cast<Qt::DropAction>(effect & (DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK));
        if (action == Qt::IgnoreAction) {
            e.ignore();
            return;
        }
        e.setDropAction(action);
        e.accept();
    }

    QWidget* FWidget;
    IDropTarget* FTarget;
    std::unique_ptr<TMimeDataObject> FData;
};

TDropBridge* FindBridge(QWidget* w) {
    return w->findChild<TDropBridge*>(QStringLiteral("lodraDropBridge"), Qt::FindDirectChildrenOnly);
}

// The data object's formats as Qt's drag data.
QMimeData* MakeMimeData(IDataObject& Data) {
    auto* mime = new QMimeData;
    std::unique_ptr<IEnumFORMATETC> formats;
    if (Data.EnumFormatEtc(DATADIR_GET, formats) != S_OK || !formats) return mime;
    QList<QUrl> urls;
    std::string link;
    TFormatEtc f;
    uint32_t fetched = 0;
    while (formats->Next(1, &f, &fetched) == S_OK && fetched == 1) {
        TStgMedium medium;
        if (Data.GetData(f, medium) != S_OK) continue;
        const std::string name = GetClipboardFormatName(f.cfFormat);
        if (f.cfFormat == CF_HDROP) {
            std::vector<std::string> names;
            if (ReadDropFiles(medium.hGlobal.data(), medium.hGlobal.size(), names))
                for (const std::string& n : names)
                    urls.push_back(QUrl::fromLocalFile(QString::fromStdString(n)));
        } else if (SameText(name, kUrlFormatW)) {
            link = ReadMediumText(medium, true);
        } else if (SameText(name, kUrlFormat)) {
            if (link.empty()) link = ReadMediumText(medium, false);
        } else if (!name.empty()) {
            mime->setData(QString::fromStdString(kPrivateMimePrefix + name),
                          QByteArray(reinterpret_cast<const char*>(medium.hGlobal.data()),
                                     static_cast<qsizetype>(medium.hGlobal.size())));
        }
        ReleaseStgMedium(medium);
    }
    if (!link.empty()) {
        const QUrl url(QString::fromStdString(link));
        urls.push_back(url);
        mime->setData(kMozUrlMime, url.toString().toUtf8());
    }
    if (!urls.isEmpty()) mime->setUrls(urls);
    return mime;
}

} // namespace

TClipFormat RegisterClipboardFormat(const std::string& Name) {
    TFormatTable& t = Formats();
    const std::string key = LowerCase(Name);
    auto it = t.ByName.find(key);
    if (it != t.ByName.end()) return it->second;
    const auto id = static_cast<TClipFormat>(kFirstRegisteredFormat + t.Names.size());
    t.Names.push_back(Name);
    t.ByName.emplace(key, id);
    return id;
}

std::string GetClipboardFormatName(TClipFormat Format) {
    const TFormatTable& t = Formats();
    if (Format < kFirstRegisteredFormat) return {};
    const size_t i = Format - kFirstRegisteredFormat;
    return i < t.Names.size() ? t.Names[i] : std::string();
}

void ReleaseStgMedium(TStgMedium& Medium) {
    Medium.hGlobal.clear();
    Medium.hGlobal.shrink_to_fit();
    Medium.tymed = TYMED_NULL;
}

HRESULT TFormatEnumerator::Next(uint32_t Count, TFormatEtc* Out, uint32_t* Fetched) {
    uint32_t n = 0;
    while (n < Count && FIndex < FFormats.size())
        Out[n++] = FFormats[FIndex++];
    if (Fetched) *Fetched = n;
    return n == Count ? S_OK : S_FALSE;
}

HRESULT TFormatEnumerator::Skip(uint32_t Count) {
    if (FFormats.size() - FIndex < Count) {
        FIndex = FFormats.size();
        return S_FALSE;
    }
    FIndex += Count;
    return S_OK;
}

HRESULT TFormatEnumerator::Reset() {
    FIndex = 0;
    return S_OK;
}

HRESULT TFormatEnumerator::Clone(std::unique_ptr<IEnumFORMATETC>& Out) {
    Out = std::make_unique<TFormatEnumerator>(FFormats, FIndex);
    return S_OK;
}

HRESULT RegisterDragDrop(TWinControl* Window, IDropTarget* Target) {
    if (!Window || !Target) return E_INVALIDARG;
    QWidget* w = Window->Widget();
    if (TDropBridge* old = FindBridge(w)) {
        old->SetTarget(Target);
        return S_OK;
    }
    auto* bridge = new TDropBridge(w, Target); // a child of the widget: it goes with it
    w->installEventFilter(bridge);
    w->setAcceptDrops(true);
    return S_OK;
}

HRESULT RevokeDragDrop(TWinControl* Window) {
    if (!Window) return E_INVALIDARG;
    QWidget* w = Window->Widget();
    TDropBridge* bridge = FindBridge(w);
    if (!bridge) return E_INVALIDARG;
    w->removeEventFilter(bridge);
    w->setAcceptDrops(false);
    delete bridge;
    return S_OK;
}

HRESULT DoDragDrop(IDataObject* Data, IDropSource* Source, TWinControl* SourceWindow, uint32_t OkEffects,
                   uint32_t& Effect) {
    Effect = DROPEFFECT_NONE;
    if (!Data || !Source || !SourceWindow) return E_INVALIDARG;
    auto* drag = new QDrag(SourceWindow->Widget()); // Qt frees it after the drag
    drag->setMimeData(MakeMimeData(*Data));
    const Qt::DropAction done =
        drag->exec(static_cast<Qt::DropActions>(OkEffects & (DROPEFFECT_COPY | DROPEFFECT_MOVE | DROPEFFECT_LINK)));
    Effect = static_cast<uint32_t>(done);
    return done == Qt::IgnoreAction ? DRAGDROP_S_CANCEL : DRAGDROP_S_DROP;
}

int DragThreshold() {
    return QApplication::startDragDistance();
}

std::vector<uint8_t> MakeDropFiles(const std::vector<std::string>& Names) {
    std::string names;
    for (const std::string& n : Names)
        names += Utf8ToUtf16LEBytes(n, true);
    names.append(2, '\0');
    std::vector<uint8_t> out(kDropFilesHeaderSize + names.size(), 0);
    Write32(out, 0, kDropFilesHeaderSize); // pFiles; pt and fNC stay 0
    Write32(out, kDropFilesWideOffset, 1);
    std::memcpy(out.data() + kDropFilesHeaderSize, names.data(), names.size());
    return out;
}

bool ReadDropFiles(const uint8_t* Data, size_t Size, std::vector<std::string>& Names) {
    Names.clear();
    if (!Data || Size < kDropFilesHeaderSize) return false;
    const uint32_t start = Read32(Data);
    if (start < kDropFilesHeaderSize || start > Size) return false;
    const bool wide = Read32(Data + kDropFilesWideOffset) != 0;
    size_t at = start;
    while (at < Size) {
        std::string name;
        bool ended = false;
        if (wide) {
            std::u16string w;
            for (; at + 1 < Size; at += 2) {
                const char16_t c = static_cast<char16_t>(Data[at] | Data[at + 1] << 8);
                if (c == 0) {
                    at += 2;
                    ended = true;
                    break;
                }
                w.push_back(c);
            }
            name = Utf16ToUtf8(w);
        } else {
            std::string bytes;
            for (; at < Size; ++at) {
                if (Data[at] == 0) {
                    ++at;
                    ended = true;
                    break;
                }
                bytes.push_back(static_cast<char>(Data[at]));
            }
            name = GbkToUtf8(bytes);
        }
        if (name.empty()) break;
        Names.push_back(name);
        // A name the block cuts off still counts; nothing follows it.
        if (!ended) break;
    }
    return true;
}

std::string ReadMediumText(const TStgMedium& Medium, bool Wide) {
    const std::vector<uint8_t>& b = Medium.hGlobal;
    if (Wide) {
        std::u16string w;
        for (size_t i = 0; i + 1 < b.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(b[i] | b[i + 1] << 8);
            if (c == 0) break;
            w.push_back(c);
        }
        return Utf16ToUtf8(w);
    }
    std::string s;
    for (uint8_t c : b) {
        if (c == 0) break;
        s.push_back(static_cast<char>(c));
    }
    return GbkToUtf8(s);
}

} // namespace Platform
