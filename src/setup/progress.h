#pragma once

// Progress of long operations in newt windows: the package transaction's observers (a window
// with a package and an overall scale, or a one-line status window) and a simple window with
// one percentage scale. Each call tests NewtActive and falls back to console lines. Every
// percentage shown stays within 0..100.

#include <cstdint>
#include <memory>

#include "setup/newt_functions.h"

// What the package transaction reports to.
class rpmProgress {
  public:
    virtual ~rpmProgress() = default;
    // The next package (size in bytes) begins.
    virtual void StartPackage(uint64_t size, const char* name, const char* summary) = 0;
    // Progress within the current package; a total of 0 means the announced size.
    virtual void ReportProgress(uint64_t done, uint64_t total) = 0;
    // The current package's step has ended, as it succeeded or failed. Nothing by default.
    virtual void FinishPackage(bool succeeded) { (void)succeeded; }
};

// A window with the package's name, size and summary, a package scale and an overall scale
// over the transaction's total; in console mode each package's name on a line.
class realRpmProgress : public rpmProgress {
  public:
    realRpmProgress(const char* title, uint64_t total);
    ~realRpmProgress() override;
    realRpmProgress(const realRpmProgress&) = delete;
    realRpmProgress& operator=(const realRpmProgress&) = delete;

    void StartPackage(uint64_t size, const char* name, const char* summary) override;
    void ReportProgress(uint64_t done, uint64_t total) override;

  private:
    void ShowOverall(uint64_t overall);

    Newt::Component form_ = nullptr;
    Newt::Component nameLabel_ = nullptr;
    Newt::Component sizeLabel_ = nullptr;
    Newt::Component summaryBox_ = nullptr;
    Newt::Component packageScale_ = nullptr;
    Newt::Component packageLabel_ = nullptr;
    Newt::Component overallScale_ = nullptr;
    Newt::Component overallLabel_ = nullptr;
    uint64_t currentSize_ = 0;
    uint64_t completed_ = 0;
    uint32_t labelLength_ = 0;
    uint64_t total_ = 0;
};

// A small window per package holding its name; in console mode "<name>...", then "Done" or
// "Failed" as FinishPackage tells (or "Done" when the next package starts first). Destruction
// only closes the window: it never claims an outcome. The title must outlive the object.
class statusRpmProgress : public rpmProgress {
  public:
    explicit statusRpmProgress(const char* title);
    ~statusRpmProgress() override;
    statusRpmProgress(const statusRpmProgress&) = delete;
    statusRpmProgress& operator=(const statusRpmProgress&) = delete;

    void StartPackage(uint64_t size, const char* name, const char* summary) override;
    void ReportProgress(uint64_t done, uint64_t total) override;
    void FinishPackage(bool succeeded) override;

  private:
    const char* title_;
    bool shown_ = false;
};

// The simple window: its form, scale and percentage label and the highest percentage shown.
struct ProgressWindow {
    Newt::Component form;
    Newt::Component scale;
    Newt::Component label;
    int32_t lastPercent;
};

// The transaction's observer; console mode prints the title and a line feed first.
std::unique_ptr<realRpmProgress> CreateRpmProgress(const char* title, uint64_t total);
// The status observer; console mode prints the title and a line feed first.
std::unique_ptr<statusRpmProgress> CreateStatusProgress(const char* title);
// The window with the text and a scale at 0%; console mode prints the title and a line feed
// and gives null.
ProgressWindow* OpenProgressWindow(const char* title, const char* text);
// Moves the scale up to the percentage (at most 100); it never moves back, and null does
// nothing.
void UpdateProgressWindow(ProgressWindow* window, int32_t percent);
// Closes and frees the window; null does nothing.
void CloseProgressWindow(ProgressWindow* window);
// A row of the text (width columns) with a percentage label "  0%" at its right and a scale of
// 60 columns below, both handed back; console mode prints the text and a line feed and gives
// null.
Newt::Grid MakeScaleRow(const char* text, int width, Newt::Component* scale,
                        Newt::Component* label);
