#pragma once

// The seam between the connection list and the connection dialogs: the type selection and
// the configuration dialog of each type. Tests put a scripted fake in its place.

#include <memory>
#include <optional>
#include <string>

#include "Classes/PersistentStorage.h"

class QWidget;

namespace quintor {

class TEngine;

class IConnectionDialogs {
 public:
  virtual ~IConnectionDialogs() = default;
  // "Select Connection Type" captioned iCaption; the chosen type ID, or nothing when cancelled.
  virtual std::optional<std::string> SelectConnectionType(QWidget* iParent, const std::string& iCaption) = 0;
  // The configuration dialog of iConfig's type on a copy of iConfig ("Add Connection" when
  // iIsNew, else "Edit Connection"); the edited configuration on OK, nothing on Cancel.
  virtual std::optional<IPersistentObject> EditConnectionConfig(QWidget* iParent, TEngine& iEngine,
                                                                const IPersistentObject& iConfig, bool iIsNew) = 0;
};

// GUI thread only.
IConnectionDialogs& ConnectionDialogs();
std::unique_ptr<IConnectionDialogs> SetConnectionDialogs(std::unique_ptr<IConnectionDialogs> iDialogs);

// The dialogs of the registered types (the default).
std::unique_ptr<IConnectionDialogs> CreateStandardConnectionDialogs();

// A fresh configuration of a type: its defaults with "Type" set.
IPersistentObject NewConnectionConfig(const std::string& iTypeID);

}  // namespace quintor
