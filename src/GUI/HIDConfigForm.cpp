// The USB HID dialogs: the device by vendor and product ID, serial number or path, and "Select
// Device..." listing the attached devices (enumerated off the GUI thread).

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "GUI/ConnectionConfigForm.h"
#include "GUI/GuiCommon.h"
#include "GUI/GuiWorker.h"
#include "Protocols/HID/HIDDevice.h"
#include "Protocols/HID/IOWarriorConnection.h"
#include "Protocols/HID/StreamDeckHIDConnection.h"

namespace quintor {

class TBaseHIDConnectionConfigForm : public TBaseParameterConnectionConfigForm {
 public:
  // iVendorID/iProductID (0: any) restrict the device list.
  TBaseHIDConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData, bool iIsNew,
                               uint16_t iVendorID = 0, uint16_t iProductID = 0)
      : TBaseParameterConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew),
        fVendorFilter(iVendorID),
        fProductFilter(iProductID) {
    QFormLayout* device = AddGroup(GeneralLayout(), "Device");
    fVendor = AddField(device, "VendorID", {.Caption = "Vendor ID:", .Hex = true});
    fProduct = AddField(device, "ProductID", {.Caption = "Product ID:", .Hex = true});
    fSerial = AddField(device, "Serial", {.Caption = "Serial Number:"});
    fPath = AddField(device, "Path", {.Caption = "Path:"});
    AddRemainingFields(device);
    auto* row = new QHBoxLayout;
    auto* select = new QPushButton(QStringLiteral("Select Device..."));
    select->setObjectName(QStringLiteral("SelectDevice"));
    auto* busy = new QProgressBar;
    busy->setRange(0, 0);
    row->addWidget(select);
    row->addWidget(busy);
    row->addStretch();
    device->addRow(row);
    fWorker = std::make_unique<TGuiWorker>(select, busy);
    connect(select, &QPushButton::clicked, this, Guarded([this] { SelectDevice(); }));
  }

 protected:
  // Which of the enumerated devices the list offers.
  virtual bool AcceptDevice(const THIDDeviceInfo&) const { return true; }

 private:
  void SelectDevice() {
    fWorker->Start([this, vendor = fVendorFilter, product = fProductFilter](const std::atomic<bool>&) {
      std::vector<THIDDeviceInfo> devices = EnumerateHIDDevices(vendor, product);
      return [this, devices = std::move(devices)] { OfferDevices(devices); };
    });
  }

  void OfferDevices(const std::vector<THIDDeviceInfo>& iDevices) {
    std::vector<THIDDeviceInfo> offered;
    std::vector<std::string> items;
    for (const auto& device : iDevices) {
      if (!AcceptDevice(device)) continue;
      offered.push_back(device);
      items.push_back(Format("%.4x %.4x %s %s %s", device.VendorID, device.ProductID, device.ManufacturerString,
                             device.ProductString, device.SerialNumber));
    }
    if (offered.empty()) {
      Prompter().ShowInformation("No matching device is attached.");
      return;
    }
    auto chosen = Prompter().SelectItem("Select Device", "", items, -1);
    if (!chosen) return;
    const THIDDeviceInfo& device = offered[*chosen];
    SetText(fVendor, Format("%.4x", device.VendorID));
    SetText(fProduct, Format("%.4x", device.ProductID));
    SetText(fSerial, device.SerialNumber);
    SetText(fPath, device.Path);
  }

  static void SetText(TConfigFieldEditor* iEditor, const std::string& iText) {
    if (auto* edit = iEditor ? qobject_cast<QLineEdit*>(iEditor->Widget()) : nullptr) edit->setText(ToQ(iText));
  }

  uint16_t fVendorFilter;
  uint16_t fProductFilter;
  TConfigFieldEditor* fVendor;
  TConfigFieldEditor* fProduct;
  TConfigFieldEditor* fSerial;
  TConfigFieldEditor* fPath;
  std::unique_ptr<TGuiWorker> fWorker;
};

class TIOWarriorConnectionConfigForm final : public TBaseHIDConnectionConfigForm {
 public:
  static constexpr uint16_t VendorID = 0x07C0;
  TIOWarriorConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                 bool iIsNew)
      : TBaseHIDConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew, VendorID) {}
};

class TStreamDeckHIDConnectionConfigForm final : public TBaseHIDConnectionConfigForm {
 public:
  TStreamDeckHIDConnectionConfigForm(QWidget* iParent, TEngine& iEngine, TBaseConnectionConfigData& iConfigData,
                                     bool iIsNew)
      : TBaseHIDConnectionConfigForm(iParent, iEngine, iConfigData, iIsNew) {}
};

namespace {
const bool sRegistered =
    TBaseConnectionConfigForm::Register<TIOWarriorConnectionConfigData, TIOWarriorConnectionConfigForm>() &&
    TBaseConnectionConfigForm::Register<TStreamDeckHIDConnectionConfigData, TStreamDeckHIDConnectionConfigForm>();
}  // namespace

}  // namespace quintor
