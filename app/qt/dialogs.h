// Dialogs 301 (General Configuration), 302 (Output Configuration) and 300 (About),
// laid out in dialog units of the 8-point template font.
#pragma once
#include <QDialog>

class QAbstractButton;
class QButtonGroup;
class QLineEdit;

// Pixels for dialog units: x × 1.5 and y × 1.625, halves rounded up.
int dialog_x(int units);
int dialog_y(int units);

class GeneralDialog : public QDialog {
public:
    explicit GeneralDialog(QWidget* owner);
    void accept() override;

private:
    QLineEdit* patch_path_;
    QLineEdit* patch_config_;
    QAbstractButton* on_top_;
};

class OutputDialog : public QDialog {
public:
    explicit OutputDialog(QWidget* owner);
    void accept() override;

private:
    struct Group {
        QButtonGroup* channels;
        QButtonGroup* bits;
        QButtonGroup* rates;
        QLineEdit* envelope_rate;
        QLineEdit* voices;
    };
    Group groups_[2];
    QButtonGroup* midi_modes_;
    QAbstractButton* fast_attack_;
    QAbstractButton* sustain_;
    QAbstractButton* normalize_;
    QAbstractButton* reverb_;
    QLineEdit* reverb_time_;
    QLineEdit* reverb_volume_;
    QLineEdit* output_path_;
};

class AboutDialog : public QDialog {
public:
    explicit AboutDialog(QWidget* owner);
};
