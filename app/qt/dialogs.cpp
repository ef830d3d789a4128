/*
 * Builds the configuration and about dialogs from fixed positions in dialog units and carries
 * their values between widgets and plain setup structs. A constructor creates the widgets, then
 * fills them from general_setup_values or output_setup_values. On OK, accept reads the widgets
 * back into one struct, hands it to the matching apply function and then closes the dialog; Cancel
 * goes to reject, which applies nothing. The helpers in the unnamed namespace convert units, name
 * widgets by number and widen those whose text does not fit.
 */
#include "app/qt/dialogs.h"

#include <cmath>
#include <string>

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "app/qt/glyphs.h"
#include "app/setup_dialogs.h"
#include "app/version.h"

namespace {

// Counts the characters of a line edit, not bytes: toStdString gives UTF-8, so 1023 two-byte
// letters become 2046 bytes.
constexpr int PATCH_ENTRY_MAX = 1023;

// The four values are rounded separately, so a right edge can lie a pixel off the converted sum: x
// 5 and w 5 give 8 + 8 = 16, while dialog_x(10) is 15.
QRect units(int x, int y, int w, int h) { return QRect(dialog_x(x), dialog_y(y), dialog_x(w), dialog_y(h)); }

// Returns the widget with its own type, so that calls can be nested or chained. The dialog
// argument is not used here: ownership comes from the parent given to the widget's constructor.
template <typename W>
W* place(QDialog*, W* widget, int id, int x, int y, int w, int h)
{
    // An id of -1 leaves the widget without an object name; labels and group frames have none.
    if (id != -1)
        widget->setObjectName(QString::number(id));
    widget->setGeometry(units(x, y, w, h));
    return widget;
}

// The template's font is narrower than ours: a text that does not fit grows away from
// its anchor (labels to the right, texts left of a box to the left) instead of being cut.
void fit_text(QWidget* widget, bool grow_left)
{
    // The size hint depends on the text and font, so both must be set before this call.
    const int wanted = widget->sizeHint().width();
    QRect r = widget->geometry();
    if (wanted <= r.width())
        return;
    // QRect::right() is left + width - 1, hence the + 1. With left 10, width 20 and 30 wanted,
    // right is 29, left becomes 0 and the right edge stays.
    if (grow_left)
        r.setLeft(r.right() + 1 - wanted);
    else
        r.setWidth(wanted);
    widget->setGeometry(r);
}

QLabel* label(QDialog* d, const char* text, int x, int y, int w, int h)
{
    QLabel* l = place(d, new QLabel(QString::fromUtf8(text), d), -1, x, y, w, h);
    fit_text(l, false);
    return l;
}

QLineEdit* edit(QDialog* d, int id, int x, int y, int w, int h)
{
    return place(d, new QLineEdit(d), id, x, y, w, h);
}

// Check boxes and radio buttons show their text to the left of the box.
template <typename B>
B* left_text(B* button)
{
    // Right-to-left layout puts the box at the widget's right edge. That is why radio and check
    // let fit_text grow to the left: the boxes of a column stay aligned.
    button->setLayoutDirection(Qt::RightToLeft);
    return button;
}

// Two numberings meet here: id becomes the object name, while index is the button's id within its
// group, the one check_index and checkedId work with.
QRadioButton* radio(QDialog* d, QButtonGroup* group, int index, int id, const char* text, int x, int y, int w, int h)
{
    auto* b = place(d, left_text(new QRadioButton(QString::fromUtf8(text), d)), id, x, y, w, h);
    fit_text(b, true);
    group->addButton(b, index);
    return b;
}

QCheckBox* check(QDialog* d, int id, const char* text, int x, int y, int w, int h)
{
    QCheckBox* b = place(d, left_text(new QCheckBox(QString::fromUtf8(text), d)), id, x, y, w, h);
    fit_text(b, true);
    return b;
}

void ok_and_cancel(QDialog* d, int ok_x, int cancel_x, int y)
{
    auto* ok = place(d, new QPushButton(QStringLiteral("OK"), d), 1, ok_x, y, 45, 14);
    // Enter in a line edit presses the default button, so it acts as OK.
    ok->setDefault(true);
    // accept is virtual, so the click reaches the dialog's own override, which applies the entries
    // first.
    QObject::connect(ok, &QPushButton::clicked, d, &QDialog::accept);
    auto* cancel = place(d, new QPushButton(QStringLiteral("Cancel"), d), 2, cancel_x, y, 46, 14);
    QObject::connect(cancel, &QPushButton::clicked, d, &QDialog::reject);
}

// An index that no button of the group has changes nothing, so the group keeps its present choice,
// or none.
void check_index(QButtonGroup* group, int index)
{
    if (QAbstractButton* b = group->button(index))
        b->setChecked(true);
}

}  // namespace

// For 45 units this gives floor(68.0) = 68 pixels. The floor matters below zero: -2 units give
// floor(-2.5) = -3, where the cast alone would give -2.
int dialog_x(int units) { return static_cast<int>(std::floor(units * 1.5 + 0.5)); }
int dialog_y(int units) { return static_cast<int>(std::floor(units * 1.625 + 0.5)); }

GeneralDialog::GeneralDialog(QWidget* owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("General  Configuration"));
    setFixedSize(dialog_x(117), dialog_y(126));
    ok_and_cancel(this, 5, 65, 105);
    label(this, "Patch Path:", 10, 10, 60, 8);
    patch_path_ = edit(this, 102, 10, 20, 95, 12);
    label(this, "Patch Config File:", 10, 45, 61, 8);
    patch_config_ = edit(this, 101, 10, 55, 95, 12);
    on_top_ = check(this, 103, "Always On Top", 10, 80, 95, 10);
    // The limit holds for setText too, so a longer stored entry is shown cut at 1023 characters.
    patch_path_->setMaxLength(PATCH_ENTRY_MAX);
    patch_config_->setMaxLength(PATCH_ENTRY_MAX);

    const GeneralSetup values = general_setup_values();
    patch_path_->setText(QString::fromStdString(values.patch_path));
    patch_config_->setText(QString::fromStdString(values.patch_config));
    on_top_->setChecked(values.on_top);
}

// The apply call comes before QDialog::accept, so it has finished by the time exec returns to the
// caller.
void GeneralDialog::accept()
{
    apply_general_setup(GeneralSetup{.patch_path = patch_path_->text().toStdString(),
                                     .patch_config = patch_config_->text().toStdString(),
                                     .on_top = on_top_->isChecked()});
    QDialog::accept();
}

OutputDialog::OutputDialog(QWidget* owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("Output  Configuration"));
    setFixedSize(dialog_x(312), dialog_y(175));
    const char* titles[2] = {"Realtime Audio", "Wave Output"};
    for (int g = 0; g < 2; ++g) {
        // The second column repeats the first, 190 units to the right and with ids 1000 higher:
        // "Mono" is 104 at x 15, then 1104 at x 205.
        const int dx = 190 * g;
        const int id = 1000 * g;
        // The frame is a sibling of the controls, not their parent; lowering it keeps it beneath
        // them, so that it covers none and takes none of their clicks.
        place(this, new QGroupBox(QString::fromUtf8(titles[g]), this), -1, 5 + dx, 5, 110, 140)->lower();
        Group& group = groups_[g];
        // The radio buttons share one parent, so without separate groups Qt would treat them as a
        // single exclusive set.
        group.channels = new QButtonGroup(this);
        group.bits = new QButtonGroup(this);
        group.rates = new QButtonGroup(this);
        radio(this, group.channels, 0, 104 + id, "Mono", 15 + dx, 25, 35, 8);
        radio(this, group.channels, 1, 105 + id, "Stereo", 15 + dx, 40, 35, 9);
        radio(this, group.bits, 0, 106 + id, "16 bit", 15 + dx, 67, 35, 8);
        radio(this, group.bits, 1, 107 + id, "8 bit", 15 + dx, 81, 35, 8);
        // The button index is also the index into DIALOG_RATES; rows lie 15 units apart, from y 25
        // to y 85.
        for (int r = 0; r < 5; ++r)
            radio(this, group.rates, r, 1401 + id + r, std::to_string(DIALOG_RATES[r]).c_str(), 69 + dx, 25 + 15 * r, 36, 10);
        label(this, "Envelope Rate", 15 + dx, 108, 48, 8);
        group.envelope_rate = edit(this, 109 + id, 71 + dx, 106, 30, 12);
        label(this, "Voices", 15 + dx, 124, 56, 8);
        group.voices = edit(this, 110 + id, 71 + dx, 123, 30, 12);
    }
    midi_modes_ = new QButtonGroup(this);
    radio(this, midi_modes_, 0, 1000, "Basic", 125, 15, 60, 10);
    radio(this, midi_modes_, 1, 1001, "Extended", 125, 25, 60, 10);
    radio(this, midi_modes_, 2, 1002, "General", 125, 35, 60, 10);
    fast_attack_ = check(this, 201, "Fast attack", 125, 50, 60, 10);
    sustain_ = check(this, 202, "Sustain", 125, 60, 60, 10);
    normalize_ = check(this, 203, "Normalize", 125, 70, 60, 10);
    reverb_ = check(this, 501, "Reverb", 125, 90, 60, 10);
    label(this, "T:", 125, 105, 8, 8);
    reverb_time_ = edit(this, 502, 134, 104, 19, 12);
    label(this, "V:", 160, 105, 8, 8);
    reverb_volume_ = edit(this, 503, 168, 104, 18, 12);
    label(this, "Output Path:", 125, 125, 46, 8);
    output_path_ = edit(this, 210, 125, 134, 59, 12);
    output_path_->setMaxLength(PATCH_ENTRY_MAX);
    ok_and_cancel(this, 35, 225, 155);

    const OutputSetup values = output_setup_values();
    output_path_->setText(QString::fromStdString(values.output_path));
    fast_attack_->setChecked(values.fast_attack);
    sustain_->setChecked(values.sustain);
    normalize_->setChecked(values.normalize);
    reverb_->setChecked(values.reverb);
    check_index(midi_modes_, values.midi_mode);
    for (int g = 0; g < 2; ++g) {
        const DriverSetup& d = values.drivers[g];
        // Button 0 stands for mono and for 16 bit. accept compares with 0 in the same way, so the
        // two places must change together.
        check_index(groups_[g].channels, d.mono ? 0 : 1);
        check_index(groups_[g].bits, d.sixteen_bit ? 0 : 1);
        check_index(groups_[g].rates, d.rate_button);
        groups_[g].envelope_rate->setText(QString::fromStdString(d.envelope_rate));
        groups_[g].voices->setText(QString::fromStdString(d.voices));
    }
    reverb_time_->setText(QString::fromStdString(values.reverb_time));
    reverb_volume_->setText(QString::fromStdString(values.reverb_volume));
}

void OutputDialog::accept()
{
    OutputSetup entries;
    entries.output_path = output_path_->text().toStdString();
    entries.fast_attack = fast_attack_->isChecked();
    entries.sustain = sustain_->isChecked();
    entries.normalize = normalize_->isChecked();
    entries.reverb = reverb_->isChecked();
    // checkedId is -1 when no button of the group is checked; midi_mode and rate_button then carry
    // that -1 on.
    entries.midi_mode = midi_modes_->checkedId();
    // Number fields travel as typed: nothing here parses them or checks their range.
    entries.reverb_time = reverb_time_->text().toStdString();
    entries.reverb_volume = reverb_volume_->text().toStdString();
    for (int g = 0; g < 2; ++g) {
        DriverSetup& d = entries.drivers[g];
        d.mono = groups_[g].channels->checkedId() == 0;
        d.sixteen_bit = groups_[g].bits->checkedId() == 0;
        d.rate_button = groups_[g].rates->checkedId();
        d.envelope_rate = groups_[g].envelope_rate->text().toStdString();
        d.voices = groups_[g].voices->text().toStdString();
    }
    apply_output_setup(entries);
    QDialog::accept();
}

AboutDialog::AboutDialog(QWidget* owner) : QDialog(owner)
{
    setWindowTitle(QStringLiteral("About Orvastel"));
    setFixedSize(dialog_x(201), dialog_y(94));
    auto* icon = new QLabel(this);
    icon->setPixmap(program_icon_pixmap());
    // The size is in pixels, not dialog units, to match the 32 × 32 image. At x 12 it ends at
    // pixel 44, clear of the text that starts at pixel 60.
    icon->setGeometry(dialog_x(8), dialog_y(8), 32, 32);
    // Beside the icon: the program's name and version.
    label(this, (std::string("Orvastel ") + PROGRAM_RELEASE).c_str(), 40, 14, 120, 10);
    auto* ok = place(this, new QPushButton(QStringLiteral("OK"), this), 1, 76, 75, 50, 14);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}
