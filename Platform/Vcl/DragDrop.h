// Drag and drop between windows in the manner of the system's OLE data
// transfer: data objects that offer formats (registered clipboard formats
// and CF_HDROP), drop sources, drop targets registered on a window, and a
// drag started with DoDragDrop. Underneath are Qt's QDrag, QMimeData and
// drop events: file lists travel as "text/uri-list" of file URLs, links as
// "text/uri-list" and "text/x-moz-url", and formats registered by name
// travel under a MIME type private to this layer that a drop accepts only
// from a drag of this same process.
//
// A storage medium here is a block of bytes (what a global memory handle
// holds), freed with the medium.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Gdip/GdiTypes.h"

namespace Platform {

class TWinControl;

using HRESULT = int32_t;
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT DV_E_FORMATETC = static_cast<HRESULT>(0x80040064);
constexpr HRESULT DATA_S_SAMEFORMATETC = 0x00040130;
constexpr HRESULT OLE_E_ADVISENOTSUPPORTED = static_cast<HRESULT>(0x80040003);
constexpr HRESULT DRAGDROP_S_DROP = 0x00040100;
constexpr HRESULT DRAGDROP_S_CANCEL = 0x00040101;
constexpr HRESULT DRAGDROP_S_USEDEFAULTCURSORS = 0x00040102;

constexpr uint32_t DROPEFFECT_NONE = 0;
constexpr uint32_t DROPEFFECT_COPY = 1;
constexpr uint32_t DROPEFFECT_MOVE = 2;
constexpr uint32_t DROPEFFECT_LINK = 4;
constexpr uint32_t DROPEFFECT_SCROLL = 0x80000000u;

constexpr uint32_t DVASPECT_CONTENT = 1;
constexpr uint32_t TYMED_NULL = 0;
constexpr uint32_t TYMED_HGLOBAL = 1;
constexpr uint32_t DATADIR_GET = 1;
constexpr uint32_t DATADIR_SET = 2;

using TClipFormat = uint16_t;
constexpr TClipFormat CF_HDROP = 15;

// The process-wide number of a named format (the same name gives the same
// number; names compare without regard to case), and the name of a number
// (empty for an unknown one).
TClipFormat RegisterClipboardFormat(const std::string& Name);
std::string GetClipboardFormatName(TClipFormat Format);

struct TFormatEtc {
    TClipFormat cfFormat = 0;
    uint32_t dwAspect = DVASPECT_CONTENT;
    int32_t lindex = -1;
    uint32_t tymed = TYMED_HGLOBAL;
};

struct TStgMedium {
    uint32_t tymed = TYMED_NULL;
    std::vector<uint8_t> hGlobal;
};
// Frees what the medium holds and zeroes it.
void ReleaseStgMedium(TStgMedium& Medium);

class IEnumFORMATETC {
public:
    virtual ~IEnumFORMATETC() = default;
    virtual HRESULT Next(uint32_t Count, TFormatEtc* Out, uint32_t* Fetched) = 0;
    virtual HRESULT Skip(uint32_t Count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(std::unique_ptr<IEnumFORMATETC>& Out) = 0;
};

class IDataObject {
public:
    virtual ~IDataObject() = default;
    virtual HRESULT GetData(const TFormatEtc& Format, TStgMedium& Medium) = 0;
    virtual HRESULT GetDataHere(const TFormatEtc& Format, TStgMedium& Medium) = 0;
    virtual HRESULT QueryGetData(const TFormatEtc& Format) = 0;
    virtual HRESULT GetCanonicalFormatEtc(const TFormatEtc& In, TFormatEtc& Out) = 0;
    virtual HRESULT SetData(const TFormatEtc& Format, TStgMedium& Medium, bool Release) = 0;
    virtual HRESULT EnumFormatEtc(uint32_t Direction, std::unique_ptr<IEnumFORMATETC>& Out) = 0;
    virtual HRESULT DAdvise() = 0;
    virtual HRESULT DUnadvise() = 0;
    virtual HRESULT EnumDAdvise(void** Out) = 0;
};

// Key state bits of the drag calls (MK_* of the mouse messages).
class IDropSource {
public:
    virtual ~IDropSource() = default;
    virtual HRESULT QueryContinueDrag(bool EscapePressed, uint32_t KeyState) = 0;
    virtual HRESULT GiveFeedback(uint32_t Effect) = 0;
};

// Points are screen points.
class IDropTarget {
public:
    virtual ~IDropTarget() = default;
    virtual HRESULT DragEnter(IDataObject* Data, uint32_t KeyState, const TPoint& Pt, uint32_t& Effect) = 0;
    virtual HRESULT DragOver(uint32_t KeyState, const TPoint& Pt, uint32_t& Effect) = 0;
    virtual HRESULT DragLeave() = 0;
    virtual HRESULT Drop(IDataObject* Data, uint32_t KeyState, const TPoint& Pt, uint32_t& Effect) = 0;
};

// An enumerator over a copy of a format table.
class TFormatEnumerator : public IEnumFORMATETC {
public:
    explicit TFormatEnumerator(std::vector<TFormatEtc> Formats, size_t Index = 0)
        : FFormats(std::move(Formats)), FIndex(Index) {}
    HRESULT Next(uint32_t Count, TFormatEtc* Out, uint32_t* Fetched) override;
    HRESULT Skip(uint32_t Count) override;
    HRESULT Reset() override;
    HRESULT Clone(std::unique_ptr<IEnumFORMATETC>& Out) override;

private:
    std::vector<TFormatEtc> FFormats;
    size_t FIndex;
};

// The window's drops go to Target (which outlives the registration) until
// RevokeDragDrop; registering again replaces the target.
HRESULT RegisterDragDrop(TWinControl* Window, IDropTarget* Target);
HRESULT RevokeDragDrop(TWinControl* Window);
// Runs a drag of the data from Source's window until it is dropped or
// cancelled; Effect is what the drop did (DROPEFFECT_NONE when cancelled).
// Qt runs the drag's own loop, watching Escape and the buttons itself, so
// the drop source's QueryContinueDrag and GiveFeedback serve only callers
// that ask them.
HRESULT DoDragDrop(IDataObject* Data, IDropSource* Source, TWinControl* SourceWindow, uint32_t OkEffects,
                   uint32_t& Effect);

// The distance the pointer must move from a press before a drag begins.
int DragThreshold();

// --- File lists as the shell passes them (a DROPFILES block) -----------------------------

// The block's header size, where its names start.
constexpr uint32_t kDropFilesHeaderSize = 20;
// A wide block of the names: each UTF-16 with its terminating zero, then one more zero.
std::vector<uint8_t> MakeDropFiles(const std::vector<std::string>& Names);
// The names of a block (wide or 8-bit as its flag says, 8-bit ones GBK),
// each up to its zero, until an empty name or the end of the bytes: never
// reads past Size. False for a block too short for its header or whose
// names start outside it.
bool ReadDropFiles(const uint8_t* Data, size_t Size, std::vector<std::string>& Names);

// A zero-terminated text of a medium, read within its bytes (8-bit: GBK; wide: UTF-16).
std::string ReadMediumText(const TStgMedium& Medium, bool Wide);

} // namespace Platform
